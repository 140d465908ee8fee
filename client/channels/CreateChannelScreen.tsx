// The create-a-channel route screen: a text channel named by the route's rule.

import { useState, type CSSProperties } from 'react';
import { useAppNavigation, useRouteParams } from '../runtime/navigation';
import { GLASS, THEME } from '../theme/tokens';
import { createChannelFromRoute } from './channelService';

const button = (primary: boolean, disabled = false): CSSProperties => ({
  width: '100%',
  padding: '11px 16px',
  marginTop: 10,
  borderRadius: 10,
  border: primary ? 'none' : `1px solid ${GLASS.border}`,
  background: primary ? THEME.accent : 'transparent',
  color: THEME.headerText,
  fontWeight: 700,
  fontSize: 15,
  cursor: disabled ? 'default' : 'pointer',
  opacity: disabled ? 0.6 : 1,
});

export function CreateChannelScreen() {
  const { serverId } = useRouteParams();
  const { back } = useAppNavigation();
  const [name, setName] = useState('');
  const [busy, setBusy] = useState(false);

  const submit = async () => {
    if (busy) return;
    setBusy(true);
    try {
      if (await createChannelFromRoute(serverId ?? '', name)) back();
    } finally {
      setBusy(false);
    }
  };

  return (
    <main data-screen="create-channel" style={{ height: '100%', display: 'flex', alignItems: 'center', justifyContent: 'center', padding: 24, boxSizing: 'border-box', fontFamily: THEME.fontFamily }}>
      <form
        onSubmit={(event) => {
          event.preventDefault();
          void submit();
        }}
        style={{ width: '100%', maxWidth: 420, padding: 24, borderRadius: 14, background: GLASS.surface, border: `1px solid ${GLASS.border}`, color: THEME.text }}
      >
        <h1 style={{ margin: 0, fontSize: 22, color: THEME.headerText }}>Create a Channel</h1>
        <p style={{ margin: '6px 0 18px', fontSize: 14, color: THEME.subtext }}>Channels are where conversations happen</p>
        <label htmlFor="route-channel-name" style={{ display: 'block', fontSize: 12, fontWeight: 800, letterSpacing: 0.5, color: THEME.subtext, marginBottom: 6 }}>
          CHANNEL NAME
        </label>
        <input
          id="route-channel-name"
          value={name}
          placeholder="general"
          autoCapitalize="none"
          onChange={(event) => setName(event.target.value)}
          style={{ width: '100%', boxSizing: 'border-box', padding: '10px 12px', borderRadius: 8, border: `1px solid ${GLASS.border}`, background: GLASS.input, color: THEME.text, fontSize: 15 }}
        />
        <div style={{ fontSize: 12, color: THEME.textMuted, marginTop: 6 }}>Lowercase, no spaces (we will format it for you)</div>
        <button type="submit" disabled={busy} style={button(true, busy)}>{busy ? 'Creating...' : 'Create Channel'}</button>
        <button type="button" style={button(false)} onClick={() => back()}>Cancel</button>
      </form>
    </main>
  );
}
