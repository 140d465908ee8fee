// Records the signed-in group hands to its routes: the current user and the presence value.

import { createContext, useContext } from 'react';

export type CurrentUser = Record<string, unknown> & { id: string; auth_id?: string; email?: string | null; presence?: string | null };

export interface ShellUserContextValue {
  currentUser: CurrentUser | null;
  setCurrentUser: (user: CurrentUser | null) => void;
  presence: string;
  setPresence: (presence: string) => void;
  /** Switches the shell to another saved account (the user menu's quick switch). */
  switchAccount?: (authId: string) => Promise<void>;
}

export const ShellUserContext = createContext<ShellUserContextValue>({
  currentUser: null,
  setCurrentUser: () => {},
  presence: 'online',
  setPresence: () => {},
});

/** Screens of the signed-in group tolerate a missing current user (the stack may render once before a redirect). */
export function useShellUser(): ShellUserContextValue {
  return useContext(ShellUserContext);
}
