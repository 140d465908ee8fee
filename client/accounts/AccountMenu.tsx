// The user menu's "Switch Account" entry: the saved accounts (current first) and account management.

import { useEffect, useState } from 'react';
import { useAppNavigation } from '../runtime/navigation';
import { useShellUser, type CurrentUser } from '../runtime/shellUser';
import { menuItemStyle } from '../shell/Popup';
import { Avatar } from '../shell/panels/common';
import { THEME } from '../theme/tokens';
import { ACCOUNT_SWITCH_ROUTE } from './accountSwitch';
import { getSavedAccountIdentifier, getSavedAccountLabel, loadSavedAccounts, sortSavedAccounts, type SavedAccount } from './savedAccounts';

/** The current user as a list row, for when nothing is saved yet. */
function currentAsRecord(user: CurrentUser): SavedAccount {
  const text = (value: unknown) => (typeof value === 'string' ? value : null);
  return {
    auth_id: user.id,
    username: text(user.username),
    display_name: text(user.display_name),
    avatar_url: text(user.avatar_url),
    email: text(user.email),
    last_seen_at: new Date().toISOString(),
    session: null,
  };
}

export function SwitchAccountMenu({ onBefore }: { onBefore: () => void }) {
  const { currentUser, switchAccount } = useShellUser();
  const { push } = useAppNavigation();
  const [open, setOpen] = useState(false);
  const [accounts, setAccounts] = useState<SavedAccount[] | null>(null);
  const currentId = currentUser?.id ?? null;

  useEffect(() => {
    if (!open) return;
    let active = true;
    void loadSavedAccounts().then(
      (list) => active && setAccounts(sortSavedAccounts(list, currentId)),
      () => active && setAccounts([]),
    );
    return () => {
      active = false;
    };
  }, [open, currentId]);

  const rows = accounts && accounts.length > 0 ? accounts : currentUser ? [currentAsRecord(currentUser)] : [];

  return (
    <div data-switch-account-menu>
      <button type="button" role="menuitem" aria-expanded={open} aria-controls="saved-accounts-menu" style={menuItemStyle} onClick={() => setOpen((v) => !v)}>
        Switch Account
      </button>
      {open && accounts ? (
        <div role="group" id="saved-accounts-menu" aria-label="Saved accounts" style={{ paddingLeft: 8 }}>
          {rows.map((row) => {
            const label = getSavedAccountLabel(row);
            const identifier = getSavedAccountIdentifier(row);
            const isCurrent = row.auth_id === currentId;
            return (
              <button
                key={row.auth_id}
                type="button"
                role="menuitem"
                data-saved-account={row.auth_id}
                style={{ ...menuItemStyle, display: 'flex', alignItems: 'center', gap: 8 }}
                onClick={() => {
                  if (isCurrent) return;
                  onBefore();
                  if (!row.session) push(ACCOUNT_SWITCH_ROUTE);
                  else void switchAccount?.(row.auth_id);
                }}
              >
                <Avatar url={row.avatar_url} name={label} size={20} />
                <span style={{ display: 'flex', flexDirection: 'column', minWidth: 0, flex: 1 }}>
                  <span style={{ overflow: 'hidden', textOverflow: 'ellipsis', whiteSpace: 'nowrap' }}>{label}</span>
                  {identifier ? <span style={{ fontSize: 11, color: THEME.subtext }}>{identifier}</span> : null}
                </span>
                {isCurrent ? <span style={{ fontSize: 11, fontWeight: 800, color: THEME.accent }}>Current</span> : null}
              </button>
            );
          })}
          <button
            type="button"
            role="menuitem"
            style={menuItemStyle}
            onClick={() => {
              onBefore();
              push(ACCOUNT_SWITCH_ROUTE);
            }}
          >
            Add or Manage Accounts
          </button>
        </div>
      ) : null}
    </div>
  );
}
