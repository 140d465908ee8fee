// The server card (the server information pop-up's content): banner, icon, names, description, member count.

import { useEffect, useState } from 'react';
import { backend } from '../backend/client';
import { THEME } from '../theme/tokens';
import { memberCountLabel } from './directory';
import { ServerIcon, ui } from './ui';
import type { ServerRecord } from './types';

/** The member count of one server; null until it has arrived (and when it cannot be read). */
export function useServerMemberCount(serverId: ServerRecord['id'] | null | undefined): number | null {
  const [count, setCount] = useState<number | null>(null);
  useEffect(() => {
    setCount(null);
    if (serverId == null) return;
    let active = true;
    void backend.rpc('get_server_member_counts', { p_server_ids: [Number(serverId)] }).then(({ data, error }) => {
      if (!active) return;
      if (error) {
        console.warn('[useServerMembers] get_server_member_counts failed:', error);
        return;
      }
      const row = (data as Array<{ server_id: number; member_count: number }> | null)?.[0];
      if (row) setCount(Number(row.member_count) || 0);
    });
    return () => {
      active = false;
    };
  }, [serverId]);
  return count;
}

export function ServerCard({ server }: { server: ServerRecord }) {
  const count = useServerMemberCount(server.id);
  return (
    <div data-server-card style={{ display: 'flex', flexDirection: 'column', gap: 8, paddingBottom: 12 }}>
      {server.banner_url ? <img src={server.banner_url} alt="" style={{ width: '100%', height: 90, objectFit: 'cover' }} /> : null}
      <div style={{ display: 'flex', gap: 10, alignItems: 'center', padding: '8px 14px 0' }}>
        <ServerIcon server={server} size={48} />
        <div style={{ minWidth: 0 }}>
          <div style={{ fontWeight: 800, color: THEME.headerText }}>{server.display_name || server.name}</div>
          {server.handle ? <div style={ui.hint}>h/{server.handle}</div> : null}
        </div>
      </div>
      {server.description ? <p style={{ ...ui.subtitle, padding: '0 14px' }}>{server.description}</p> : null}
      <div style={{ ...ui.hint, padding: '0 14px' }}>{count == null ? 'Loading…' : memberCountLabel(count)}</div>
    </div>
  );
}
