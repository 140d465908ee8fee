// Opening the direct conversation with a user from the people views.

import { getShellData, setShellData } from '../shell/shellData';
import type { UpdatePlace } from '../shell/useShellPlace';
import type { UserProfile } from './friendsModel';

/** The shell learns a user it is about to show (conversation header, call tiles). */
export function rememberShellUser(user: UserProfile): void {
  const users = getShellData().users;
  setShellData({ users: { ...users, [user.auth_id]: { ...users[user.auth_id], ...user } } });
}

export function openDirectConversation(user: UserProfile, updatePlace: UpdatePlace): void {
  rememberShellUser(user);
  updatePlace({ mode: 'dm', selectedDmUserId: user.auth_id, mainContentView: 'default' });
}
