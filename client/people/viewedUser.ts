// The user whose profile the shell shows (opened from the user action menu or the Active Now panel).

import { useSyncExternalStore } from 'react';
import { pickPublic, type UserProfile } from './friendsModel';
import { onAccountScopeEnd } from '../runtime/accountScope';

let viewed: UserProfile | null = null;
const listeners = new Set<() => void>();

function emit(): void {
  for (const listener of listeners) listener();
}

export function setViewedUser(user: UserProfile | null): void {
  viewed = user;
  emit();
}

onAccountScopeEnd(() => setViewedUser(null));

export function getViewedUser(): UserProfile | null {
  return viewed;
}

export function mergeViewedUser(row: UserProfile): void {
  if (!viewed || viewed.auth_id !== row.auth_id) return;
  viewed = { ...viewed, ...pickPublic(row) };
  emit();
}

function subscribe(listener: () => void): () => void {
  listeners.add(listener);
  return () => listeners.delete(listener);
}

export function useViewedUser(): UserProfile | null {
  return useSyncExternalStore(subscribe, getViewedUser, getViewedUser);
}
