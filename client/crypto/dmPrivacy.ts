// Conversation privacy: forward security per user and peer, kept by the Backend, and the cutoff from which the
// asking device sees a conversation's history.

import { useSyncExternalStore } from 'react';
import type { SupabaseClient } from '@supabase/supabase-js';
import { loadBackend } from '../backend/loadBackend';
import { onAccountScopeEnd } from '../runtime/accountScope';

export interface DmConversationPrivacy {
  forward_encryption: boolean;
  history_visible_from: string | null;
  forward_enabled_at: string | null;
}

export const PRIVACY_OFF: DmConversationPrivacy = { forward_encryption: false, history_visible_from: null, forward_enabled_at: null };

type Backend = () => Promise<SupabaseClient> | SupabaseClient;
let backend: Backend = loadBackend;

/** Replaces the Backend (tests); without an argument restores the page's own. */
export function setDmPrivacyBackend(next: Backend = loadBackend): void {
  backend = next;
}

function timeOrNull(value: unknown): string | null {
  return typeof value === 'string' && value !== '' ? value : null;
}

/** The answer of either procedure: one row, or a list whose first row is used. */
export function readPrivacyRecord(data: unknown): DmConversationPrivacy {
  const row = (Array.isArray(data) ? data[0] : data) as Record<string, unknown> | null | undefined;
  if (!row || typeof row !== 'object') return { ...PRIVACY_OFF };
  return {
    forward_encryption: row.forward_encryption === true,
    history_visible_from: timeOrNull(row.history_visible_from),
    forward_enabled_at: timeOrNull(row.forward_enabled_at),
  };
}

export async function fetchDmConversationPrivacy(peerUserId: string, devicePk: number | null): Promise<DmConversationPrivacy> {
  try {
    const { data, error } = await (await backend()).rpc('get_dm_conversation_privacy', { p_peer_id: peerUserId, p_device_id: devicePk });
    if (error) {
      console.warn('get_dm_conversation_privacy failed:', error.message);
      return { ...PRIVACY_OFF };
    }
    return readPrivacyRecord(data);
  } catch (error) {
    console.warn('get_dm_conversation_privacy failed:', error instanceof Error ? error.message : String(error));
    return { ...PRIVACY_OFF };
  }
}

/** Saves the setting; `devicePk` (when known) makes the answered cutoff this device's. Errors are raised. */
export async function saveDmConversationPrivacy(peerUserId: string, forwardEncryption: boolean, devicePk: number | null = null): Promise<DmConversationPrivacy> {
  const args: Record<string, unknown> = { p_peer_id: peerUserId, p_forward_encryption: forwardEncryption };
  if (devicePk != null) args.p_device_id = devicePk;
  const { data, error } = await (await backend()).rpc('set_dm_conversation_privacy', args);
  if (error) throw Object.assign(new Error(error.message), { code: error.code });
  return readPrivacyRecord(data);
}

// ---- The open conversation's setting ---------------------------------------------------------------------

export interface ConversationPrivacyState {
  /** The one-to-one conversation the values belong to, or null. */
  peerUserId: string | null;
  forwardEncryption: boolean;
  historyVisibleFrom: string | null;
}

const CLEARED: ConversationPrivacyState = { peerUserId: null, forwardEncryption: false, historyVisibleFrom: null };
let current: ConversationPrivacyState = CLEARED;
const listeners = new Set<() => void>();
let loadSerial = 0;

function setCurrent(next: ConversationPrivacyState) {
  current = next;
  for (const listener of listeners) listener();
}

onAccountScopeEnd(() => {
  loadSerial += 1;
  setCurrent(CLEARED);
});

export function getConversationPrivacy(): ConversationPrivacyState {
  return current;
}

export function useConversationPrivacy(): ConversationPrivacyState {
  return useSyncExternalStore(
    (listener) => {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },
    getConversationPrivacy,
    getConversationPrivacy,
  );
}

/**
 * Follows the selected direct conversation: a group chat or no selection clears the values at once; a one-to-one
 * conversation loads them (a failure behaves as forward security off). A newer selection wins over a late answer.
 */
export async function loadConversationPrivacy(selection: { peerUserId: string } | { groupChatId: string } | null, devicePk: number | null): Promise<void> {
  const serial = ++loadSerial;
  if (!selection || !('peerUserId' in selection)) {
    setCurrent(CLEARED);
    return;
  }
  if (current.peerUserId !== selection.peerUserId) setCurrent({ ...CLEARED, peerUserId: selection.peerUserId });
  const privacy = await fetchDmConversationPrivacy(selection.peerUserId, devicePk);
  if (serial !== loadSerial) return;
  setCurrent({ peerUserId: selection.peerUserId, forwardEncryption: privacy.forward_encryption, historyVisibleFrom: privacy.history_visible_from });
}

/** Stores a saved answer as the values of that conversation. */
export function applySavedConversationPrivacy(peerUserId: string, privacy: DmConversationPrivacy): void {
  loadSerial++;
  setCurrent({ peerUserId, forwardEncryption: privacy.forward_encryption, historyVisibleFrom: privacy.history_visible_from });
}

/** The divider cutoff for a conversation's message list: the visible-from time when forward security is on. */
export function historyCutoffFor(state: ConversationPrivacyState, peerUserId: string): string | null {
  return state.peerUserId === peerUserId && state.forwardEncryption ? state.historyVisibleFrom : null;
}
