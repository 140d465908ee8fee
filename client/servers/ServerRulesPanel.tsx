// The server rules panel beside a selected server's channel view.

import { EmptyText, PanelHeading, SectionLabel } from '../shell/panels/common';
import { THEME } from '../theme/tokens';
import type { ServerRecord } from './types';

/** The rules split at every run of line breaks, each trimmed, empty ones dropped. */
export function splitServerRules(rules: string | null | undefined): string[] {
  return String(rules ?? '')
    .split(/[\r\n]+/)
    .map((line) => line.trim())
    .filter(Boolean);
}

export function ServerRulesPanel({ server }: { server: ServerRecord | null }) {
  const rules = splitServerRules(server?.rules);
  return (
    <aside data-context-view="server-rules" style={{ display: 'flex', flexDirection: 'column', height: '100%', overflowY: 'auto' }}>
      <PanelHeading>{server?.display_name || server?.name || 'Server'}</PanelHeading>
      {server?.description ? <p style={{ margin: 0, padding: '10px 14px 0', color: THEME.subtext, fontSize: 13 }}>{server.description}</p> : null}
      <SectionLabel>SERVER RULES</SectionLabel>
      {rules.length === 0 ? (
        <EmptyText>No rules have been posted for this server yet.</EmptyText>
      ) : (
        <ol style={{ margin: 0, padding: '0 14px 14px 34px', color: THEME.text, fontSize: 13, lineHeight: 1.5 }}>
          {rules.map((rule, index) => (
            <li key={index}>{rule}</li>
          ))}
        </ol>
      )}
    </aside>
  );
}
