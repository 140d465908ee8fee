// Opening the direct conversation with a user from the people views.

import { getShellData, setShellData } from '../shell/shellData';
import type { UpdatePlace } from '../shell/useShellPlace';
import type { UserProfile } from './friendsModel';

export function openDirectConversation(user: UserProfile, updatePlace: UpdatePlace): void {
  const users = getShellData().users;
  setShellData({ users: { ...users, [user.auth_id]: { ...users[user.auth_id], ...user } } });
  updatePlace({ mode: 'dm', selectedDmUserId: user.auth_id, mainContentView: 'default' });
}
