import { afterEach, describe, expect, it, vi } from 'vitest';
import {
  getConversationPrivacy,
  historyCutoffFor,
  loadConversationPrivacy,
  readPrivacyRecord,
  saveDmConversationPrivacy,
  setDmPrivacyBackend,
} from './dmPrivacy';

function backendAnswering(answer: { data?: unknown; error?: { message: string; code?: string } | null }) {
  const rpc = vi.fn(async () => ({ data: answer.data ?? null, error: answer.error ?? null }));
  setDmPrivacyBackend(() => ({ rpc }) as never);
  return rpc;
}

afterEach(() => setDmPrivacyBackend());

describe('conversation privacy', () => {
  it('reads one row or the first of a list, and treats anything else as off', () => {
    const row = { forward_encryption: true, history_visible_from: '2026-01-02T00:00:00Z', forward_enabled_at: '2026-01-01T00:00:00Z' };
    expect(readPrivacyRecord(row)).toEqual(row);
    expect(readPrivacyRecord([row, { forward_encryption: false }])).toEqual(row);
    for (const other of [null, [], 'x', { forward_encryption: 'yes' }]) {
      expect(readPrivacyRecord(other)).toEqual({ forward_encryption: false, history_visible_from: null, forward_enabled_at: null });
    }
  });

  it('loads the open conversation with the device key, answers off on an error, and clears at once for a group chat', async () => {
    const rpc = backendAnswering({ data: [{ forward_encryption: true, history_visible_from: '2026-01-02T00:00:00Z' }] });
    await loadConversationPrivacy({ peerUserId: 'peer' }, null);
    expect(rpc).toHaveBeenCalledWith('get_dm_conversation_privacy', { p_peer_id: 'peer', p_device_id: null });
    expect(historyCutoffFor(getConversationPrivacy(), 'peer')).toBe('2026-01-02T00:00:00Z');
    expect(historyCutoffFor(getConversationPrivacy(), 'someone else')).toBeNull();

    const pending = loadConversationPrivacy({ groupChatId: '5' }, 7);
    expect(getConversationPrivacy()).toEqual({ peerUserId: null, forwardEncryption: false, historyVisibleFrom: null });
    await pending;

    const warn = vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    backendAnswering({ error: { message: 'boom' } });
    await loadConversationPrivacy({ peerUserId: 'peer' }, 7);
    expect(warn).toHaveBeenCalledWith('get_dm_conversation_privacy failed:', 'boom');
    expect(getConversationPrivacy()).toEqual({ peerUserId: 'peer', forwardEncryption: false, historyVisibleFrom: null });
  });

  it('keeps the newest selection when an older answer arrives late', async () => {
    let release: (value: unknown) => void = () => undefined;
    const slow = vi.fn(() => new Promise((resolve) => (release = resolve)));
    setDmPrivacyBackend(() => ({ rpc: slow }) as never);
    const first = loadConversationPrivacy({ peerUserId: 'a' }, null);
    backendAnswering({ data: { forward_encryption: false } });
    await loadConversationPrivacy({ peerUserId: 'b' }, null);
    release({ data: { forward_encryption: true, history_visible_from: '2026-01-02T00:00:00Z' }, error: null });
    await first;
    expect(getConversationPrivacy().peerUserId).toBe('b');
  });

  it('saves with the toggle as given and raises the Backend error', async () => {
    const rpc = backendAnswering({ data: [{ forward_encryption: false }] });
    expect(await saveDmConversationPrivacy('peer', false)).toMatchObject({ forward_encryption: false });
    expect(rpc).toHaveBeenCalledWith('set_dm_conversation_privacy', { p_peer_id: 'peer', p_forward_encryption: false });
    backendAnswering({ error: { message: 'denied', code: '42501' } });
    await expect(saveDmConversationPrivacy('peer', true, 3)).rejects.toThrow('denied');
  });
});
