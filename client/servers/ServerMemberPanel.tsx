// The shell's member panel of a server: the listed members grouped by base role, a search, and a live
// refresh on membership changes (the user's own also reloads the channels, so new rights take effect).

import { useEffect, useState } from 'react';
import { backend } from '../backend/client';
import { fetchChannels, getChannelsState } from '../channels/channelService';
import { loadCanManageMessages } from '../messages/messageActions';
import { useShellUser } from '../runtime/shellUser';
import { Avatar, EmptyText, PanelHeading } from '../shell/panels/common';
import { GLASS, THEME } from '../theme/tokens';
import { filterMembers, getServerRoleColor, groupMembersByRole, memberName, type MemberListEntry } from './roles';
import { fetchServerMemberCount, fetchServerMembers } from './serverAdmin';
import { RoleBadge } from './settings/PeopleSections';
import type { ServerRecord } from './types';

export function useServerMembers(serverId: string | number | null) {
  const { currentUser } = useShellUser();
  const userId = currentUser?.id ?? null;
  const [members, setMembers] = useState<MemberListEntry[]>([]);
  const [count, setCount] = useState<number | null>(null);

  useEffect(() => {
    setMembers([]);
    setCount(null);
    if (serverId == null) return;
    let active = true;
    const load = async () => {
      const [list, total] = await Promise.all([fetchServerMembers(backend, serverId), fetchServerMemberCount(backend, serverId)]);
      if (!active) return;
      setMembers(list);
      setCount(total);
    };
    void load();
    const channel = backend
      .channel(`server_member_list_${serverId}:${Date.now()}`)
      .on('postgres_changes' as never, { event: '*', schema: 'public', table: 'server_members', filter: `server_id=eq.${serverId}` } as never, (payload: { new?: { user_id?: string }; old?: { user_id?: string } }) => {
        void load();
        if (userId && (payload.new?.user_id === userId || payload.old?.user_id === userId)) {
          // New rights take effect: the channels, and the moderation right a custom role may carry.
          void fetchChannels(serverId).then(() => loadCanManageMessages(serverId, getChannelsState().role));
        }
      })
      .subscribe();
    return () => {
      active = false;
      void backend.removeChannel(channel);
    };
  }, [serverId, userId]);

  return { members, count };
}

export function ServerMemberPanel({ server }: { server: ServerRecord | null }) {
  const { members } = useServerMembers(server?.id ?? null);
  const [search, setSearch] = useState('');
  if (!server) {
    return (
      <aside data-context-view="server-members" style={{ display: 'flex', flexDirection: 'column', height: '100%' }}>
        <EmptyText>No server selected</EmptyText>
      </aside>
    );
  }
  const shown = filterMembers(members, search);
  return (
    <aside data-context-view="server-members" style={{ display: 'flex', flexDirection: 'column', height: '100%', minHeight: 0 }}>
      <PanelHeading>{`Member list · ${members.length}`}</PanelHeading>
      <input
        type="search"
        aria-label="Search members"
        placeholder="Search members"
        value={search}
        onChange={(e) => setSearch(e.target.value)}
        style={{ margin: '8px 12px', padding: '7px 10px', borderRadius: 8, border: `1px solid ${GLASS.border}`, background: GLASS.input, color: THEME.text, fontFamily: 'inherit' }}
      />
      <div style={{ flex: 1, overflowY: 'auto', paddingBottom: 10 }}>
        {groupMembersByRole(shown).map((section) => (
          <section key={section.key} aria-label={section.label} data-member-section={section.key}>
            <div style={{ padding: '10px 14px 4px', fontSize: 11, fontWeight: 800, letterSpacing: 0.6, color: THEME.textMuted }}>
              {`${section.label} — ${section.members.length}`}
            </div>
            {section.members.map((m) => (
              <div key={m.auth_id} data-member-entry={m.username ?? ''} style={{ display: 'flex', alignItems: 'center', gap: 8, padding: '5px 14px' }}>
                <Avatar url={m.avatar_url} name={memberName(m)} size={28} />
                <span style={{ color: getServerRoleColor(m.role), fontWeight: 700, fontSize: 14, overflow: 'hidden', textOverflow: 'ellipsis', whiteSpace: 'nowrap' }}>{memberName(m)}</span>
                <RoleBadge role={m.role} />
              </div>
            ))}
          </section>
        ))}
      </div>
    </aside>
  );
}
