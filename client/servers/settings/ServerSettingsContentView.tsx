// The server settings screen: the section navigation by role, Server Profile, Customization, Privacy,
// Channels, Members, Roles and Delete Server, with live refresh of members and roles while open.

import { useCallback, useEffect, useRef, useState, type ReactNode } from 'react';
import { backend } from '../../backend/client';
import { containsBlockedTerm, getBlockedTermMessage } from '../../accounts/contentChecks';
import { ChannelsSettingsSection } from '../../channels/ChannelsSettingsSection';
import { onChannelsChanged as onChannelListChanged } from '../../channels/channelService';
import { dialogs } from '../../runtime/dialogs';
import { GLASS, THEME } from '../../theme/tokens';
import { billedServerType, SERVER_CATEGORIES } from '../catalog';
import { copyInviteLink } from '../membership';
import {
  deleteConfirmationMatches,
  normalizeServerMemberRole,
  resolveSettingsSection,
  isSettingsSectionEnabled,
  visibleSettingsGroups,
  type ServerRoleRecord,
  type SettingsSectionKey,
} from '../roles';
import {
  deleteServer,
  fetchServerRoles,
  fetchSettingsContext,
  fetchSettingsMembers,
  saveServerPrivacy,
  saveServerProfile,
  serverImagePath,
  setServerImage,
  checkServerImageSize,
  uploadServerImage,
  type SettingsContext,
  type SettingsMember,
} from '../serverAdmin';
import { buttonStyle, chipStyle, Field, Switch, ui } from '../ui';
import { CustomizationSection } from './CustomizationSection';
import { MembersSection, RolesSection } from './PeopleSections';
import { MembershipTiersSection } from '../../economy/MembershipTiersSection';
import { loadServerTiers, type MembershipTier } from '../../economy/membershipService';

type Id = string | number;

export interface ServerSettingsContentViewProps {
  serverId: Id;
  onClose: () => void;
  onChannelsChanged?: () => void;
  onServerChanged?: (patch: Record<string, unknown>) => void;
  initialTab?: string | null;
  initialChannelId?: Id | null;
}

interface ProfileForm {
  display_name: string;
  description: string;
  category: string;
  rules: string;
  welcome_message: string;
}

const sectionTitle = (text: string, sub?: string) => (
  <div style={{ marginBottom: 16 }}>
    <h2 style={ui.title}>{text}</h2>
    {sub ? <p style={{ ...ui.subtitle, marginTop: 4 }}>{sub}</p> : null}
  </div>
);

export function ServerSettingsContentView({ serverId, onClose, onChannelsChanged, onServerChanged, initialTab, initialChannelId }: ServerSettingsContentViewProps) {
  const [userId, setUserId] = useState<string | null>(null);
  const [context, setContext] = useState<SettingsContext | null>(null);
  const [section, setSection] = useState<SettingsSectionKey>(() => resolveSettingsSection(initialTab, 'owner'));
  const [roles, setRoles] = useState<ServerRoleRecord[]>([]);
  const [members, setMembers] = useState<SettingsMember[]>([]);
  const [tiers, setTiers] = useState<MembershipTier[]>([]);
  const myRole = context ? normalizeServerMemberRole(context.my_role) : null;
  const closeRef = useRef(onClose);
  closeRef.current = onClose;

  const loadContext = useCallback(async () => {
    const { context: loaded, error } = await fetchSettingsContext(backend, serverId);
    if (!loaded) {
      dialogs.showAlert('Error', error || 'Server not found.');
      closeRef.current();
      return;
    }
    setContext(loaded);
  }, [serverId]);
  const loadRoles = useCallback(async () => setRoles(await fetchServerRoles(backend, serverId)), [serverId]);
  const loadMembers = useCallback(async () => {
    const rows = await fetchSettingsMembers(backend, serverId);
    if (rows) setMembers(rows);
  }, [serverId]);

  useEffect(() => {
    let active = true;
    setContext(null);
    void (async () => {
      const { data } = await backend.auth.getUser();
      if (!active) return;
      setUserId(data.user?.id ?? null);
      await loadContext();
      if (!active) return;
      void loadRoles();
      void loadMembers();
    })();
    return () => {
      active = false;
    };
  }, [loadContext, loadRoles, loadMembers]);

  // Channels choose among the server's tiers; reloaded whenever a section opens.
  useEffect(() => {
    let active = true;
    void loadServerTiers(backend, Number(serverId)).then((rows) => active && setTiers(rows));
    return () => {
      active = false;
    };
  }, [serverId, section]);

  // Section rules follow the role and the requested tab.
  useEffect(() => {
    if (myRole) setSection((current) => resolveSettingsSection(current, myRole));
  }, [myRole]);
  useEffect(() => {
    if (initialTab && myRole) setSection(resolveSettingsSection(initialTab, myRole));
  }, [initialTab, myRole]);

  // The Channels section reports its changes through the channel service.
  const channelsChanged = useRef(onChannelsChanged);
  channelsChanged.current = onChannelsChanged;
  useEffect(() => onChannelListChanged((changed) => {
    if (changed === String(serverId)) channelsChanged.current?.();
  }), [serverId]);

  useEffect(() => {
    if (!userId) return;
    const id = Number(serverId);
    const channel = backend
      .channel(`server_settings_roles_${id}:${Date.now()}`)
      .on('postgres_changes' as never, { event: '*', schema: 'public', table: 'server_members', filter: `server_id=eq.${id}` } as never, (payload: { new?: { user_id?: string }; old?: { user_id?: string } }) => {
        void loadMembers();
        if (payload.new?.user_id === userId || payload.old?.user_id === userId) void loadContext();
      })
      // Another manager's change of the server row (a rename) reaches the screen too.
      .on('postgres_changes' as never, { event: 'UPDATE', schema: 'public', table: 'servers', filter: `id=eq.${id}` } as never, (payload: { new?: Record<string, unknown> }) => {
        const row = payload.new ?? {};
        setContext((c) => (c ? { ...c, ...Object.fromEntries(Object.entries(row).filter(([key]) => key in c && key !== 'my_role')) } : c));
      })
      .on('postgres_changes' as never, { event: '*', schema: 'public', table: 'server_roles', filter: `server_id=eq.${id}` } as never, () => {
        void loadRoles();
        void loadMembers();
      })
      .subscribe();
    return () => void backend.removeChannel(channel);
  }, [serverId, userId, loadContext, loadRoles, loadMembers]);

  if (!context) {
    return (
      <section data-main-view="server-settings" aria-label="Server Settings" style={{ padding: 24, color: THEME.subtext }}>
        Loading...
      </section>
    );
  }

  const updateServer = (patch: Partial<SettingsContext>) => {
    setContext((c) => (c ? { ...c, ...patch } : c));
    onServerChanged?.(patch as Record<string, unknown>);
  };
  const choose = (key: SettingsSectionKey) => {
    if (isSettingsSectionEnabled(key, myRole)) setSection(resolveSettingsSection(key, myRole));
  };
  const staff = ['owner', 'admin', 'mod'].includes(myRole ?? '');
  // Upload limits are capped by the plan the server has paid for, as the Backend caps them.
  const billedType = billedServerType(context);
  let body: ReactNode = null;
  if (staff && isSettingsSectionEnabled(section, myRole)) {
    if (section === 'overview') body = <ProfileSection serverId={serverId} context={context} onSaved={updateServer} />;
    else if (section === 'privacy') body = <PrivacySection serverId={serverId} context={context} onSaved={updateServer} />;
    else if (section === 'customization') body = <CustomizationSection serverId={serverId} context={context} onPublished={updateServer} />;
    else if (section === 'channels')
      body = (
        <>
          {sectionTitle('Channels')}
          <ChannelsSettingsSection serverId={serverId} initialChannelId={initialChannelId ?? null} tiers={tiers} />
        </>
      );
    else if (section === 'roles') body = <>{sectionTitle('Roles')}<RolesSection serverId={serverId} serverType={billedType} roles={roles} onReload={() => { void loadRoles(); void loadMembers(); }} /></>;
    else if (section === 'members')
      body = (
        <>
          {sectionTitle('Members')}
          <MembersSection myRole={myRole} myUserId={userId} serverType={billedType} members={members} roles={roles} onReload={() => void loadMembers()} />
        </>
      );
    else if (section === 'danger') body = <DeleteSection serverId={serverId} context={context} onDeleted={onClose} />;
    else if (section === 'tiers')
      body = (
        <MembershipTiersSection
          serverId={Number(serverId)}
          serverType={billedType}
          monetizationEnabled={Boolean(context.monetization_enabled)}
          roles={roles}
          onServerChanged={updateServer}
          onRolesChanged={() => void loadRoles()}
          onChannelsChanged={onChannelsChanged}
        />
      );
  }

  return (
    <section data-main-view="server-settings" aria-label="Server Settings" style={{ display: 'flex', height: '100%', minHeight: 0 }}>
      <nav aria-label="Server settings sections" style={{ width: 210, flex: 'none', padding: '18px 10px', borderRight: `1px solid ${GLASS.divider}`, overflowY: 'auto' }}>
        {visibleSettingsGroups(myRole).map((group) => (
          <div key={group.label} style={{ marginBottom: 14 }}>
            <div style={{ ...ui.label, padding: '0 8px 6px' }}>{group.label}</div>
            {group.items.map((item) => (
              <button
                key={item.key}
                type="button"
                aria-current={section === item.key ? 'page' : undefined}
                onClick={() => choose(item.key)}
                style={{
                  display: 'block',
                  width: '100%',
                  textAlign: 'left',
                  padding: '7px 10px',
                  borderRadius: 8,
                  border: 'none',
                  background: section === item.key ? GLASS.elevated : 'transparent',
                  color: item.danger ? THEME.danger : section === item.key ? THEME.headerText : THEME.text,
                  fontWeight: 700,
                  fontSize: 14,
                  cursor: 'pointer',
                  fontFamily: 'inherit',
                }}
              >
                {item.label}
              </button>
            ))}
          </div>
        ))}
        <button type="button" onClick={onClose} style={{ ...buttonStyle('ghost'), marginTop: 8 }}>Close</button>
      </nav>
      <div data-settings-section={section} style={{ flex: 1, minWidth: 0, overflowY: 'auto', padding: 24, boxSizing: 'border-box' }}>
        {body}
      </div>
    </section>
  );
}

function ProfileSection({ serverId, context, onSaved }: { serverId: Id; context: SettingsContext; onSaved: (patch: Partial<SettingsContext>) => void }) {
  const [form, setForm] = useState<ProfileForm>({
    display_name: context.display_name ?? context.name ?? '',
    description: context.description ?? '',
    category: context.category || 'other',
    rules: context.rules ?? '',
    welcome_message: context.welcome_message ?? '',
  });
  const [saving, setSaving] = useState(false);
  const [busyImage, setBusyImage] = useState<null | 'banner' | 'icon'>(null);
  const set = (patch: Partial<ProfileForm>) => setForm((f) => ({ ...f, ...patch }));

  const save = async () => {
    const name = form.display_name.trim();
    if (!name) return dialogs.showAlert('Error', 'Name required.');
    if (containsBlockedTerm(name)) return dialogs.showAlert('Error', getBlockedTermMessage('Server name'));
    if (containsBlockedTerm(form.description)) return dialogs.showAlert('Error', getBlockedTermMessage('Server bio'));
    const fields = {
      display_name: name,
      description: form.description.trim() || null,
      category: form.category,
      rules: form.rules.trim() || null,
      welcome_message: form.welcome_message.trim() || null,
    };
    setSaving(true);
    const { error } = await saveServerProfile(backend, serverId, fields);
    setSaving(false);
    if (error) return dialogs.showAlert('Error', error);
    onSaved(fields);
    dialogs.showAlert('Saved', 'Settings updated.');
  };

  const pickImage = (kind: 'banner' | 'icon') => {
    const input = document.createElement('input');
    input.type = 'file';
    input.accept = 'image/*';
    input.onchange = () => {
      const file = input.files?.[0];
      if (file) void uploadImage(kind, file);
    };
    input.click();
  };
  const uploadImage = async (kind: 'banner' | 'icon', file: File) => {
    const refusal = checkServerImageSize(kind, file.size);
    if (refusal) return dialogs.showAlert(refusal.title, refusal.message);
    setBusyImage(kind);
    const uploaded = await uploadServerImage(backend, serverImagePath(serverId, kind, file.type), file);
    const column = kind === 'banner' ? 'banner_url' : 'icon_url';
    const stored = uploaded.url ? await setServerImage(backend, serverId, column, uploaded.url) : { error: uploaded.error };
    setBusyImage(null);
    if (stored.error || !uploaded.url) return dialogs.showAlert('Error', stored.error || 'Upload failed.');
    onSaved({ [column]: uploaded.url });
  };
  const removeImage = async (kind: 'banner' | 'icon') => {
    const column = kind === 'banner' ? 'banner_url' : 'icon_url';
    setBusyImage(kind);
    const { error } = await setServerImage(backend, serverId, column, null);
    setBusyImage(null);
    if (error) return dialogs.showAlert('Error', error);
    onSaved({ [column]: null });
  };

  const preview = (url: string | null, empty: string, square: boolean) =>
    url ? (
      <img src={url} alt="" style={{ width: square ? 72 : 240, height: square ? 72 : 80, objectFit: 'cover', borderRadius: square ? 18 : 10 }} />
    ) : (
      <span style={ui.hint}>{empty}</span>
    );

  return (
    <div style={{ display: 'flex', flexDirection: 'column', gap: 16, maxWidth: 560 }}>
      {sectionTitle('Server Profile')}
      <Field label="SERVER NAME">
        <input style={ui.input} value={form.display_name} maxLength={50} onChange={(e) => set({ display_name: e.target.value })} />
      </Field>
      <Field label="DESCRIPTION">
        <textarea style={{ ...ui.input, minHeight: 70 }} value={form.description} maxLength={500} onChange={(e) => set({ description: e.target.value })} />
      </Field>
      <div style={{ display: 'flex', flexDirection: 'column', gap: 6 }}>
        <span style={ui.label}>SERVER BANNER</span>
        <span style={ui.hint}>Shown in the server dropdown and member panel. Will be cropped to 3:1.</span>
        {preview(context.banner_url, 'No banner set', false)}
        <div style={{ display: 'flex', gap: 8 }}>
          <button type="button" style={buttonStyle('secondary', !!busyImage)} disabled={!!busyImage} onClick={() => pickImage('banner')}>Choose Image</button>
          {context.banner_url ? (
            <button type="button" style={buttonStyle('ghost', !!busyImage)} disabled={!!busyImage} onClick={() => void removeImage('banner')}>
              {busyImage === 'banner' ? 'Removing...' : 'Remove'}
            </button>
          ) : null}
        </div>
      </div>
      <div style={{ display: 'flex', flexDirection: 'column', gap: 6 }}>
        <span style={ui.label}>SERVER AVATAR</span>
        <span style={ui.hint}>Shown in the server rail and header. Uses the same square photo editor as the rest of the app.</span>
        {preview(context.icon_url, 'No avatar set', true)}
        <div style={{ display: 'flex', gap: 8 }}>
          <button type="button" style={buttonStyle('secondary', !!busyImage)} disabled={!!busyImage} onClick={() => pickImage('icon')}>
            {context.icon_url ? 'Replace Avatar' : 'Choose Avatar'}
          </button>
          {context.icon_url ? (
            <button type="button" style={buttonStyle('ghost', !!busyImage)} disabled={!!busyImage} onClick={() => void removeImage('icon')}>
              {busyImage === 'icon' ? 'Removing...' : 'Remove'}
            </button>
          ) : null}
        </div>
      </div>
      <div>
        <span style={ui.label}>CATEGORY</span>
        <div style={{ display: 'flex', gap: 6, flexWrap: 'wrap', marginTop: 6 }}>
          {SERVER_CATEGORIES.map((c) => (
            <button key={c.key} type="button" aria-pressed={form.category === c.key} style={chipStyle(form.category === c.key)} onClick={() => set({ category: c.key })}>
              {c.label}
            </button>
          ))}
        </div>
      </div>
      <Field label="RULES">
        <textarea style={{ ...ui.input, minHeight: 70 }} value={form.rules} maxLength={1000} onChange={(e) => set({ rules: e.target.value })} />
      </Field>
      <Field label="WELCOME MESSAGE">
        <textarea style={{ ...ui.input, minHeight: 50 }} value={form.welcome_message} maxLength={500} onChange={(e) => set({ welcome_message: e.target.value })} />
      </Field>
      <InviteCodeRow code={context.invite_code} />
      <button type="button" style={{ ...buttonStyle('primary', saving), alignSelf: 'flex-start' }} disabled={saving} onClick={() => void save()}>
        {saving ? 'Saving...' : 'Save Changes'}
      </button>
    </div>
  );
}

function InviteCodeRow({ code }: { code: string | null }) {
  return (
    <div style={{ display: 'flex', flexDirection: 'column', gap: 6 }}>
      <span style={ui.label}>INVITE CODE</span>
      <div style={{ display: 'flex', alignItems: 'center', gap: 10 }}>
        <code style={{ color: THEME.headerText }}>{code || '-'}</code>
        <button type="button" style={buttonStyle('secondary')} onClick={() => void copyInviteLink(code)}>Copy Link</button>
      </div>
    </div>
  );
}

function PrivacySection({ serverId, context, onSaved }: { serverId: Id; context: SettingsContext; onSaved: (patch: Partial<SettingsContext>) => void }) {
  const [values, setValues] = useState({
    visibility: context.visibility || 'public',
    forward_encryption: context.forward_encryption === true,
    require_approval: context.require_approval === true,
    show_posts_in_global_feed: context.show_posts_in_global_feed !== false,
  });
  const [saving, setSaving] = useState(false);
  const set = (patch: Partial<typeof values>) => setValues((v) => ({ ...v, ...patch }));
  const save = async () => {
    setSaving(true);
    const { error, stored } = await saveServerPrivacy(backend, serverId, values);
    setSaving(false);
    if (error || !stored) return dialogs.showAlert('Error', error || 'Something went wrong.');
    setValues(stored);
    onSaved(stored);
    dialogs.showAlert('Saved', 'Privacy settings updated.');
  };
  const group = (label: string, children: ReactNode) => (
    <div style={{ display: 'flex', flexDirection: 'column', gap: 10, padding: 14, borderRadius: 12, background: GLASS.card, border: `1px solid ${GLASS.border}` }}>
      <span style={ui.label}>{label}</span>
      {children}
    </div>
  );
  return (
    <div style={{ display: 'flex', flexDirection: 'column', gap: 14, maxWidth: 560 }}>
      {sectionTitle('Privacy', 'Control how people discover the server and what new members can access.')}
      {group(
        'DISCOVERY',
        <>
          <span style={ui.label}>VISIBILITY</span>
          <div style={{ display: 'flex', gap: 6 }}>
            {(['public', 'private'] as const).map((v) => (
              <button key={v} type="button" aria-pressed={values.visibility === v} style={chipStyle(values.visibility === v)} onClick={() => set({ visibility: v })}>
                {v === 'public' ? 'Public' : 'Private'}
              </button>
            ))}
          </div>
          <span style={ui.label}>GLOBAL FEED</span>
          <Switch
            label={values.show_posts_in_global_feed ? 'Public server posts appear in Global Feed' : "Hide this server's posts from Global Feed"}
            description=""
            checked={values.show_posts_in_global_feed}
            onChange={(show_posts_in_global_feed) => set({ show_posts_in_global_feed })}
          />
        </>,
      )}
      {group(
        'MESSAGE HISTORY',
        <>
          <span style={ui.label}>FORWARD SECURITY</span>
          <Switch
            label={values.forward_encryption ? 'New members only see messages from their join date' : 'New members can see full message history'}
            description="Turning this on rotates channel keys when someone joins. Existing members keep their current history access."
            checked={values.forward_encryption}
            onChange={(forward_encryption) => set({ forward_encryption })}
          />
        </>,
      )}
      {group(
        'INVITES',
        <>
          <span style={ui.label}>REQUEST TO JOIN</span>
          <Switch
            label={values.require_approval ? 'New people submit a join request first' : 'Invite links join automatically'}
            description="When this is enabled, invite links collect a pending request instead of adding the person immediately."
            checked={values.require_approval}
            onChange={(require_approval) => set({ require_approval })}
          />
          <InviteCodeRow code={context.invite_code} />
        </>,
      )}
      <button type="button" style={{ ...buttonStyle('primary', saving), alignSelf: 'flex-start' }} disabled={saving} onClick={() => void save()}>
        {saving ? 'Saving...' : 'Save Privacy Settings'}
      </button>
    </div>
  );
}

function DeleteSection({ serverId, context, onDeleted }: { serverId: Id; context: SettingsContext; onDeleted: () => void }) {
  const name = context.display_name || context.name || '';
  const [typed, setTyped] = useState('');
  const matches = deleteConfirmationMatches(name, typed);
  const remove = async () => {
    if (!matches) return dialogs.showAlert('Error', "Server name doesn't match.");
    if (!dialogs.confirm('Delete Server', 'This is permanent and cannot be undone.')) return;
    await deleteServer(backend, serverId);
    onDeleted();
  };
  return (
    <div style={{ display: 'flex', flexDirection: 'column', gap: 14, maxWidth: 560 }}>
      <h2 style={{ ...ui.title, color: THEME.danger }}>Delete Server</h2>
      <p style={ui.subtitle}>{`This will permanently delete "${name}" and all its data. This cannot be undone.`}</p>
      <Field label="TYPE THE SERVER NAME TO CONFIRM">
        <input style={ui.input} value={typed} placeholder={name} onChange={(e) => setTyped(e.target.value)} />
      </Field>
      <button
        type="button"
        disabled={!matches}
        onClick={() => void remove()}
        style={{ ...buttonStyle('primary', !matches), alignSelf: 'flex-start', background: THEME.danger, borderColor: THEME.danger }}
      >
        Delete Server Permanently
      </button>
    </div>
  );
}
