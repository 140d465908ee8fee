// The user pop-up's presence picker and custom status, and the user bar's status line.

import { useState } from 'react';
import { confirm } from '../runtime/dialogs';
import type { CurrentUser } from '../runtime/shellUser';
import { menuItemStyle } from '../shell/Popup';
import { iconButtonStyle } from '../shell/panels/common';
import { GLASS, THEME } from '../theme/tokens';
import { PRESENCE_CONFIG, STATUS_MESSAGE_MAX, getMemberStatusColor, getMemberStatusLine, getPresenceColor, presenceEntry } from './presence';
import { useSessionActions } from './presenceSession';

const dot = (color: string) => (
  <span aria-hidden="true" style={{ width: 10, height: 10, borderRadius: '50%', background: color, display: 'inline-block', flex: 'none' }} />
);

/** The user bar's second line: the status message, else the own presence's label. */
export function OwnStatusLine({ user, presence }: { user: CurrentUser | null; presence: string }) {
  const options = { livePresence: presence };
  const status = typeof user?.status_message === 'string' ? user.status_message.trim() : '';
  const text = status || (presenceEntry(presence)?.label ?? getMemberStatusLine(user, options));
  const color = getMemberStatusColor(user, options);
  return (
    <div data-own-status style={{ color, fontSize: 11, overflow: 'hidden', textOverflow: 'ellipsis', whiteSpace: 'nowrap' }}>
      {text}
    </div>
  );
}

export function PresencePicker({ presence, onChosen }: { presence: string; onChosen: () => void }) {
  const { updatePresence } = useSessionActions();
  const [open, setOpen] = useState(false);
  const current = presenceEntry(presence);
  return (
    <div data-presence-picker>
      <button type="button" aria-expanded={open} style={{ ...menuItemStyle, display: 'flex', alignItems: 'center', gap: 8 }} onClick={() => setOpen((v) => !v)}>
        {dot(getPresenceColor(presence))}
        <span style={{ flex: 1 }}>{current?.label ?? 'Online'}</span>
        <span aria-hidden="true">{open ? '▴' : '▾'}</span>
      </button>
      {open ? (
        <div role="menu" aria-label="Presence">
          {PRESENCE_CONFIG.map((entry) => (
            <button
              key={entry.key}
              type="button"
              role="menuitemradio"
              aria-checked={entry.key === presence}
              data-presence-option={entry.key}
              style={{ ...menuItemStyle, display: 'flex', alignItems: 'center', gap: 8, background: entry.key === presence ? GLASS.tint : 'transparent' }}
              onClick={() => {
                void updatePresence(entry.key);
                setOpen(false);
                onChosen();
              }}
            >
              {dot(entry.color)}
              <span style={{ display: 'flex', flexDirection: 'column' }}>
                <span>{entry.label}</span>
                <span style={{ fontSize: 11, color: THEME.textMuted }}>{entry.description}</span>
              </span>
            </button>
          ))}
        </div>
      ) : null}
    </div>
  );
}

export function CustomStatusEditor({ user }: { user: CurrentUser | null }) {
  const { updateStatusMessage } = useSessionActions();
  const stored = typeof user?.status_message === 'string' ? user.status_message : '';
  const [draft, setDraft] = useState(stored);
  const differs = draft.trim() !== stored.trim();
  return (
    <form
      style={{ display: 'flex', gap: 4, alignItems: 'center', padding: '4px 2px' }}
      onSubmit={(event) => {
        event.preventDefault();
        if (differs) void updateStatusMessage(draft);
      }}
    >
      <input
        aria-label="Custom status"
        placeholder="Set custom status"
        maxLength={STATUS_MESSAGE_MAX}
        value={draft}
        onChange={(event) => setDraft(event.currentTarget.value)}
        style={{ flex: 1, minWidth: 0, height: 32, boxSizing: 'border-box', padding: '0 10px', borderRadius: 8, border: `1px solid ${GLASS.border}`, background: GLASS.input, color: THEME.text, font: 'inherit', fontSize: 12 }}
      />
      <button type="submit" aria-label={differs ? 'Save status' : 'Edit status'} style={iconButtonStyle}>
        {differs ? '✓' : '✎'}
      </button>
      <button
        type="button"
        aria-label="Clear status"
        style={iconButtonStyle}
        onClick={() => {
          setDraft('');
          void updateStatusMessage(null);
        }}
      >
        ✕
      </button>
    </form>
  );
}

export function SignOutItem({ onBefore }: { onBefore: () => void }) {
  const { signOut } = useSessionActions();
  return (
    <button
      type="button"
      role="menuitem"
      style={{ ...menuItemStyle, color: THEME.danger }}
      onClick={() => {
        onBefore();
        if (confirm('Sign Out', 'Are you sure?')) void signOut();
      }}
    >
      Sign Out
    </button>
  );
}
