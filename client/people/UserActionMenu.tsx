// The user action menu (opened on a user anywhere in the shell) and a small menu button for list rows.

import { useEffect, useRef, useState, useSyncExternalStore, type CSSProperties } from 'react';
import { loadBackend } from '../backend/loadBackend';
import { confirm, showAlert } from '../runtime/dialogs';
import { useShellUser } from '../runtime/shellUser';
import { POPUP_Z_INDEX, menuItemStyle, useDismiss } from '../shell/Popup';
import { iconButtonStyle } from '../shell/panels/common';
import type { UpdatePlace } from '../shell/useShellPlace';
import { GLASS, THEME, webBlur } from '../theme/tokens';
import { displayNameOf, involves, pickPublic, userMenuItems, type FriendshipRow, type UserMenuItem, type UserProfile } from './friendsModel';
import { blockUser, fetchMyFriendshipRows, reloadAllFriends, removeAllBetween, sendFriendRequest } from './friendsService';
import { openDirectConversation } from './directConversation';
import { setViewedUser } from './viewedUser';
import { useReporting } from './reporting';
import { onAccountScopeEnd } from '../runtime/accountScope';

export interface MenuItem {
  label: string;
  danger?: boolean;
  disabled?: boolean;
  onSelect?: () => void;
}

const menuStyle: CSSProperties = {
  position: 'fixed',
  minWidth: 190,
  padding: 6,
  borderRadius: 10,
  background: GLASS.elevated,
  border: `1px solid ${GLASS.borderStrong}`,
  zIndex: POPUP_Z_INDEX + 1,
  ...webBlur,
};

export function MenuList({ label, items, x, y, onClose }: { label: string; items: MenuItem[]; x: number; y: number; onClose: () => void }) {
  const ref = useRef<HTMLDivElement | null>(null);
  useDismiss(true, ref, onClose, false);
  useEffect(() => {
    ref.current?.querySelector<HTMLButtonElement>('button:not(:disabled)')?.focus();
  }, []);
  const onKeyDown = (event: React.KeyboardEvent) => {
    if (event.key !== 'ArrowDown' && event.key !== 'ArrowUp') return;
    event.preventDefault();
    const buttons = Array.from(ref.current?.querySelectorAll<HTMLButtonElement>('button:not(:disabled)') ?? []);
    const at = buttons.indexOf(document.activeElement as HTMLButtonElement);
    buttons[(at + (event.key === 'ArrowDown' ? 1 : -1) + buttons.length) % buttons.length]?.focus();
  };
  return (
    <div
      ref={ref}
      role="menu"
      aria-label={label}
      data-user-menu
      onKeyDown={onKeyDown}
      style={{ ...menuStyle, left: Math.max(4, Math.min(x, window.innerWidth - 200)), top: Math.max(4, Math.min(y, window.innerHeight - 40 * items.length - 16)) }}
    >
      {items.map((item) => (
        <button
          key={item.label}
          type="button"
          role="menuitem"
          disabled={item.disabled}
          aria-disabled={item.disabled || undefined}
          style={{ ...menuItemStyle, color: item.disabled ? THEME.textMuted : item.danger ? THEME.danger : THEME.text }}
          onClick={() => {
            onClose();
            item.onSelect?.();
          }}
        >
          {item.label}
        </button>
      ))}
    </div>
  );
}

/** A "⋯" button opening a small menu below it. */
export function UserMenuButton({ label, items }: { label: string; items: MenuItem[] }) {
  const [at, setAt] = useState<{ x: number; y: number } | null>(null);
  return (
    <>
      <button
        type="button"
        aria-label={label}
        aria-haspopup="menu"
        aria-expanded={!!at}
        style={iconButtonStyle}
        onClick={(event) => {
          const box = event.currentTarget.getBoundingClientRect();
          setAt(at ? null : { x: box.right - 190, y: box.bottom + 4 });
        }}
      >
        ⋯
      </button>
      {at ? <MenuList label={label} items={items} x={at.x} y={at.y} onClose={() => setAt(null)} /> : null}
    </>
  );
}

// --- The user action menu ---------------------------------------------------------------------------------

interface OpenMenu {
  user: UserProfile;
  x: number;
  y: number;
  /** The server the menu was opened in, if any. */
  serverId?: string | number | null;
}

let openMenu: OpenMenu | null = null;
const listeners = new Set<() => void>();

/** Opens the user action menu on `user` at a page position. */
export function openUserActionMenu(user: UserProfile, x: number, y: number, serverId?: string | number | null): void {
  openMenu = { user, x, y, serverId };
  for (const listener of listeners) listener();
}

export function closeUserActionMenu(): void {
  openMenu = null;
  for (const listener of listeners) listener();
}

onAccountScopeEnd(() => closeUserActionMenu());

/** A changed user row reaches the open menu's target. */
export function mergeUserActionMenuTarget(row: UserProfile): void {
  if (!openMenu || openMenu.user.auth_id !== row.auth_id) return;
  openMenu = { ...openMenu, user: { ...openMenu.user, ...pickPublic(row) } };
  for (const listener of listeners) listener();
}

const subscribe = (listener: () => void) => {
  listeners.add(listener);
  return () => listeners.delete(listener);
};

/** Mounted once by the shell; shows the user action menu when one is open. */
export function UserActionMenuHost({ updatePlace }: { updatePlace: UpdatePlace }) {
  const menu = useSyncExternalStore(subscribe, () => openMenu, () => openMenu);
  const { currentUser } = useShellUser();
  const [row, setRow] = useState<FriendshipRow | null | undefined>(undefined);
  const userId = currentUser?.id ?? null;
  const targetId = menu?.user.auth_id ?? null;

  useEffect(() => {
    setRow(undefined);
    if (!userId || !targetId || userId === targetId) return;
    let active = true;
    void loadBackend()
      .then((client) => fetchMyFriendshipRows(client, userId))
      .then((rows) => {
        if (active) setRow(rows?.find((r) => involves(r, userId, targetId)) ?? null);
      });
    return () => {
      active = false;
    };
  }, [userId, targetId]);

  if (!menu || !userId) return null;
  const target = menu.user;
  const name = displayNameOf(target);
  // While the relation loads, only the entries that do not depend on it.
  const entries: UserMenuItem[] = row === undefined && userId !== target.auth_id ? ['View Profile', 'Send Message'] : userMenuItems(userId, target.auth_id, row ?? null);
  const action: Record<UserMenuItem, MenuItem> = {
    'View Profile': {
      label: 'View Profile',
      onSelect: () => {
        setViewedUser(target);
        updatePlace({ mainContentView: 'user-profile' });
      },
    },
    'Send Message': { label: 'Send Message', onSelect: () => openDirectConversation(target, updatePlace) },
    'Add Friend': {
      label: 'Add Friend',
      onSelect: async () => {
        const result = await sendFriendRequest(target.auth_id);
        if (result.ok) {
          showAlert('Sent', `Friend request sent to ${name}!`);
          void reloadAllFriends();
        } else if (result.error?.code === '23505') showAlert('Already sent', 'A friend request already exists.');
        else showAlert('Error', result.error?.message || 'Could not send friend request.');
      },
    },
    'Request Pending': { label: 'Request Pending', disabled: true },
    'Remove Friend': {
      label: 'Remove Friend',
      danger: true,
      onSelect: async () => {
        if (!confirm('Remove Friend', `Remove ${name} as a friend?`)) return;
        const result = await removeAllBetween(target.auth_id);
        if (!result.ok) showAlert('Error', result.error?.message || 'Could not remove friend.');
        else void reloadAllFriends();
      },
    },
    'Report User': { label: 'Report User', onSelect: () => void useReporting(userId).reportUser(target, menu.serverId ?? null) },
    Block: {
      label: 'Block',
      danger: true,
      onSelect: async () => {
        if (!confirm('Block User', `Block ${name}? They won't be able to message you.`)) return;
        const result = await blockUser(target.auth_id);
        if (!result.ok) showAlert('Error', result.error?.message || 'Could not block user.');
        else void reloadAllFriends();
      },
    },
    Unblock: {
      label: 'Unblock',
      onSelect: async () => {
        const result = await (row?.id != null ? unblockById(row.id) : removeAllBetween(target.auth_id));
        if (!result.ok) showAlert('Error', result.error?.message || 'Could not unblock user.');
        else void reloadAllFriends();
      },
    },
  };
  return <MenuList label={`Actions for ${name}`} items={entries.map((entry) => action[entry])} x={menu.x} y={menu.y} onClose={closeUserActionMenu} />;
}

async function unblockById(id: FriendshipRow['id']): Promise<{ ok: boolean; error?: { message?: string } }> {
  const client = await loadBackend();
  const { error } = await client.from('friendships').delete().eq('id', id);
  return error ? { ok: false, error } : { ok: true };
}
