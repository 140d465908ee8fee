// The profile view of the shell's main area (another user's profile or one's own), the public servers panel
// beside it, and the compact profile card.

import { useEffect, useState } from 'react';
import { loadBackend } from '../../backend/loadBackend';
import { useShellUser } from '../../runtime/shellUser';
import type { UpdatePlace } from '../../shell/useShellPlace';
import { GLASS, THEME } from '../../theme/tokens';
import { Avatar, EmptyText, PanelHeading, SectionLabel } from '../../shell/panels/common';
import { PresenceAvatar } from '../PresenceAvatar';
import { getMemberStatusLine, resolveEffectivePresence } from '../presence';
import { displayNameOf, type UserProfile } from '../friendsModel';
import { mergeViewedUser, useViewedUser } from '../viewedUser';
import { loadProfileView, type SharedServer } from './profileService';
import { secondaryButton } from './settingsUi';
import { openSettingsPatch } from '../../shell/settings/settingsModel';
import { onAccountScopeEnd } from '../../runtime/accountScope';

type Row = Record<string, any>;

export const localDate = (value: unknown) => {
  const at = typeof value === 'string' ? new Date(value) : null;
  return at && !Number.isNaN(at.getTime()) ? at.toLocaleDateString() : '-';
};

let sharedServers: { userId: string; servers: SharedServer[] | null } | null = null;
const serverListeners = new Set<() => void>();
function setSharedServers(value: typeof sharedServers) {
  sharedServers = value;
  for (const l of serverListeners) l();
}

onAccountScopeEnd(() => setSharedServers(null));

export function ProfileView({ updatePlace }: { updatePlace: UpdatePlace }) {
  const viewed = useViewedUser();
  const { currentUser } = useShellUser();
  const [posts, setPosts] = useState<Row[]>([]);
  const [extra, setExtra] = useState<Row | null>(null);
  const [tab, setTab] = useState<'Overview' | 'Posts' | 'Treasury'>('Overview');
  const viewerId = currentUser?.id ?? null;
  const userId = viewed?.auth_id ?? null;
  const own = !!userId && userId === viewerId;

  useEffect(() => {
    setPosts([]);
    setExtra(null);
    setTab('Overview');
    if (!userId || !viewerId) return;
    let active = true;
    setSharedServers({ userId, servers: null });
    void loadProfileView(viewerId, userId).then(({ row, posts: list, servers }) => {
      if (!active) return;
      if (row) {
        setExtra(row);
        mergeViewedUser(row as UserProfile);
      }
      setPosts(list);
      setSharedServers({ userId, servers });
    });
    return () => {
      active = false;
    };
  }, [userId, viewerId]);

  if (!viewed) return <section data-main-view="user-profile" aria-label="Profile"><EmptyText>No profile selected</EmptyText></section>;
  const person: Row = { ...extra, ...viewed };
  const name = displayNameOf(person);
  const presence = resolveEffectivePresence(person as never);
  const tabs = own ? (['Overview', 'Posts', 'Treasury'] as const) : (['Overview', 'Posts'] as const);
  const balance = Number((own ? currentUser?.token_balance ?? currentUser?.key_credit_balance : 0) ?? 0);

  return (
    <section data-main-view="user-profile" aria-label="Profile" style={{ height: '100%', overflowY: 'auto' }}>
      <div data-profile-banner style={{ height: 140, background: person.banner_url ? `center / cover no-repeat url("${encodeURI(person.banner_url)}")` : GLASS.tint }} />
      <div style={{ padding: '0 20px', marginTop: -42 }}>
        <PresenceAvatar url={person.avatar_url ?? null} name={name} size={84} presence={presence} />
        <div data-profile-name style={{ color: THEME.headerText, fontWeight: 800, fontSize: 22, marginTop: 8 }}>{name}</div>
        <div style={{ color: THEME.subtext, fontSize: 14 }}>{`@${person.username ?? ''}`}</div>
        <div style={{ color: THEME.textMuted, fontSize: 13 }}>{getMemberStatusLine(person as never)}</div>
        <p data-profile-bio style={{ color: THEME.text, fontSize: 14 }}>{person.bio || 'No bio yet.'}</p>
        {own ? <button type="button" style={secondaryButton} onClick={() => updatePlace(openSettingsPatch('profile'))}>Edit Profile</button> : null}
        <div role="tablist" style={{ display: 'flex', gap: 6, margin: '14px 0' }}>
          {tabs.map((t) => (
            <button key={t} type="button" role="tab" aria-selected={tab === t} style={{ ...secondaryButton, borderColor: tab === t ? THEME.accent : undefined }} onClick={() => setTab(t)}>{t}</button>
          ))}
        </div>
        {tab === 'Overview' ? (
          <div>
            {own ? (
              <div style={{ padding: 12, borderRadius: 10, background: GLASS.card, marginBottom: 10 }}>
                <div style={{ color: THEME.textMuted, fontSize: 12 }}>Treasury balance</div>
                <div style={{ color: THEME.headerText, fontWeight: 800 }}>{`${balance} tokens`}</div>
                <button type="button" aria-label="Top up tokens" style={secondaryButton} onClick={() => updatePlace({ mainContentView: 'shop' })}>Top up</button>
              </div>
            ) : null}
            <SectionLabel>PROFILE</SectionLabel>
            <dl style={{ color: THEME.text, fontSize: 14 }}>
              <dt style={{ color: THEME.textMuted, fontSize: 12 }}>Display Name</dt>
              <dd style={{ margin: '0 0 8px' }}>{person.display_name || person.username || ''}</dd>
              <dt style={{ color: THEME.textMuted, fontSize: 12 }}>Username</dt>
              <dd style={{ margin: '0 0 8px' }}>{person.username ?? ''}</dd>
              <dt style={{ color: THEME.textMuted, fontSize: 12 }}>Member Since</dt>
              <dd style={{ margin: 0 }}>{localDate(person.created_at)}</dd>
            </dl>
          </div>
        ) : tab === 'Posts' ? (
          <div>
            <SectionLabel>POSTS</SectionLabel>
            {own ? <button type="button" style={secondaryButton} onClick={() => updatePlace({ mainContentView: 'create-post' })}>New Post</button> : null}
            {posts.length === 0 ? (
              <EmptyText>No profile posts yet.</EmptyText>
            ) : (
              posts.map((p) => (
                <article key={String(p.id)} style={{ padding: 10, borderRadius: 10, background: GLASS.card, margin: '8px 0' }}>
                  <div style={{ color: THEME.headerText, fontWeight: 700 }}>{p.title || 'Untitled'}</div>
                  <div style={{ color: THEME.text, fontSize: 14, whiteSpace: 'pre-wrap' }}>{p.content}</div>
                  <div style={{ color: THEME.textMuted, fontSize: 12 }}>{`${(Number(p.upvotes) || 0) - (Number(p.downvotes) || 0)} points - ${localDate(p.created_at)}`}</div>
                </article>
              ))
            )}
          </div>
        ) : (
          <div>
            <SectionLabel>TREASURY</SectionLabel>
            <div style={{ color: THEME.textMuted, fontSize: 12 }}>Current token balance</div>
            <div style={{ color: THEME.headerText, fontWeight: 800 }}>{balance}</div>
            <button type="button" aria-label="Top up tokens" style={secondaryButton} onClick={() => updatePlace({ mainContentView: 'shop' })}>Top up</button>
            <SectionLabel>SHOP PURCHASES</SectionLabel>
            <EmptyText>Items you buy from the shop will appear here.</EmptyText>
          </div>
        )}
      </div>
    </section>
  );
}

/** "Public Servers" beside a viewed profile. */
export function PublicServersPanel() {
  const [, force] = useState(0);
  useEffect(() => {
    const l = () => force((n) => n + 1);
    serverListeners.add(l);
    return () => void serverListeners.delete(l);
  }, []);
  const viewed = useViewedUser();
  const state = sharedServers && viewed && sharedServers.userId === viewed.auth_id ? sharedServers.servers : [];
  return (
    <aside data-context-view="public-servers" style={{ display: 'flex', flexDirection: 'column', height: '100%' }}>
      <PanelHeading>Public Servers</PanelHeading>
      {state === null ? (
        <EmptyText>Loading servers…</EmptyText>
      ) : state.length === 0 ? (
        <EmptyText>No public servers to show.</EmptyText>
      ) : (
        state.map((s) => (
          <div key={String(s.id)} style={{ display: 'flex', gap: 10, alignItems: 'center', padding: '6px 14px' }}>
            <Avatar url={s.icon_url ?? null} name={s.display_name || s.handle || ''} size={34} />
            <div style={{ minWidth: 0 }}>
              <div style={{ color: THEME.headerText, fontWeight: 700, fontSize: 14 }}>{s.display_name || s.handle}</div>
              <div style={{ color: THEME.subtext, fontSize: 12 }}>{s.description?.trim() || `h/${s.handle ?? ''}`}</div>
            </div>
          </div>
        ))
      )}
    </aside>
  );
}

/** The compact profile card beside a conversation. */
export function ProfileCard({ user: given }: { user: (UserProfile & { created_at?: string | null }) | null }) {
  const [loaded, setLoaded] = useState<Row | null>(null);
  const id = given?.auth_id ?? null;
  useEffect(() => {
    setLoaded(null);
    if (!id) return;
    let active = true;
    void loadBackend()
      .then((client) => client.from('user_profiles').select('bio, created_at, username').eq('auth_id', id).maybeSingle())
      .then(({ data }) => {
        if (active && data) setLoaded(data as Row);
      })
      .catch(() => {});
    return () => {
      active = false;
    };
  }, [id]);
  const user = given ? ({ ...loaded, ...given, bio: given.bio ?? loaded?.bio, created_at: given.created_at ?? loaded?.created_at } as UserProfile & { created_at?: string | null }) : null;
  const name = displayNameOf(user, 'Profile');
  return (
    <aside data-context-view="profile" style={{ display: 'flex', flexDirection: 'column', height: '100%' }}>
      <div style={{ padding: 16, display: 'flex', alignItems: 'center', gap: 10 }}>
        <Avatar url={user?.avatar_url} name={name} size={56} />
        <div>
          <div style={{ color: THEME.headerText, fontWeight: 800 }}>{name}</div>
          {user?.username ? <div style={{ color: THEME.subtext, fontSize: 13 }}>{`@${user.username}`}</div> : null}
        </div>
      </div>
      {user?.bio ? <div style={{ padding: '0 14px', color: THEME.text, fontSize: 13 }}>{user.bio}</div> : null}
      <SectionLabel>PROFILE</SectionLabel>
      <div style={{ padding: '0 14px', color: THEME.textMuted, fontSize: 12 }}>Member Since</div>
      <div style={{ padding: '0 14px', color: THEME.text, fontSize: 13 }}>{localDate(user?.created_at)}</div>
    </aside>
  );
}
