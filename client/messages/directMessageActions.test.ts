import { beforeEach, describe, expect, it, vi } from 'vitest';

const fake = vi.hoisted(() => {
  const calls: Array<{ table: string; ops: unknown[][] }> = [];
  const rpcs: Array<[string, unknown]> = [];
  const alerts: Array<[string, string]> = [];
  const history: Record<string, unknown[]> = {};
  const sent: unknown[] = [];
  const failures = { next: 0 };
  /** A query builder that records its calls and resolves to the given result whatever is chained. */
  function chain(table: string, result: unknown): unknown {
    const entry = { table, ops: [] as unknown[][] };
    calls.push(entry);
    const proxy: unknown = new Proxy(() => undefined, {
      get(_target, prop) {
        if (prop === 'then') return (resolve: (v: unknown) => void, reject: (e: unknown) => void) => Promise.resolve(result).then(resolve, reject);
        return (...args: unknown[]) => {
          entry.ops.push([prop, ...args]);
          return proxy;
        };
      },
    });
    return proxy;
  }
  const client = {
    from: (table: string) => chain(table, { data: [], error: null }),
    rpc: async (name: string, args: unknown) => {
      rpcs.push([name, args]);
      if (name === 'send_dm_group_message') {
        const a = args as { p_group_chat_id: string; p_plaintext: string };
        return { data: { id: 900 + rpcs.length, sender_id: 'me', recipient_id: null, group_chat_id: a.p_group_chat_id, mls_message_type: 'group_plaintext', mls_message: { plaintext: a.p_plaintext }, created_at: new Date().toISOString() }, error: null };
      }
      return { data: history[name] ?? [], error: null };
    },
    channel: () => {
      const channel = { on: () => channel, subscribe: () => channel };
      return channel;
    },
    removeChannel: async () => undefined,
  };
  return { calls, rpcs, alerts, history, sent, failures, client };
});

vi.mock('../backend/loadBackend', () => ({ loadBackend: async () => fake.client }));
vi.mock('../runtime/dialogs', async (importOriginal) => {
  const showAlert = (title: string, text: string) => void fake.alerts.push([title, text]);
  return { ...(await importOriginal<object>()), showAlert, dialogs: { showAlert, confirm: () => true, prompt: () => null } };
});
vi.mock('../crypto/deviceGate', () => ({ ensurePublishedDmKeyPackage: async () => ({ devicePk: 1 }) }));
vi.mock('../crypto/dmPrivacy', async (importOriginal) => ({ ...(await importOriginal<object>()), loadConversationPrivacy: async () => undefined }));
vi.mock('../dm/dmList', async (importOriginal) => ({ ...(await importOriginal<object>()), markDMRead: async () => undefined }));
vi.mock('../crypto/directMls', async (importOriginal) => ({
  ...(await importOriginal<object>()),
  resolveDirectMessagePlaintext: async ({ row }: { row: { id: number } }) => `text ${row.id}`,
  sendDirectMessageWithMls: async (input: { plaintext: string; replyMeta: unknown }) => {
    fake.sent.push(input);
    if (fake.failures.next > 0 && fake.failures.next--) throw new Error('no route');
    return { row: { id: 500, sender_id: 'me', recipient_id: 'bob', mls_group_id: 1, created_at: new Date().toISOString() }, plaintext: input.plaintext };
  },
}));

import { closeDirectConversation, getCachedDMMessages, getDirectConversationState, openDirectConversation, preloadVisibleDMs, sendDirectText } from '../dm/directConversation';
import { buildDirectReplyMeta, canEditInContext, configureMessageActions, contextFor, handleDeleteMessage, openEditModalForContext, submitMessageEdit } from './messageActions';
import { getMessagingState, setMessagingState } from './messageStore';
import type { MessageRecord } from './messageModel';

const mls = (id: number, sender: string, recipient: string): MessageRecord => ({
  id,
  sender_id: sender,
  recipient_id: recipient,
  mls_group_id: 1,
  mls_message: { message: 'AAAA' },
  mls_message_type: 'application',
  created_at: `2026-01-01T00:00:0${id % 10}Z`,
});

async function openPair(rows: MessageRecord[]) {
  closeDirectConversation();
  fake.history.get_dm_message_history = [...rows].reverse();
  await openDirectConversation('me', 'bob');
}

const textOf = (id: number) => getDirectConversationState().messages.find((m) => m.id === id)?.plaintext_resolved;

beforeEach(() => {
  fake.calls.length = 0;
  fake.rpcs.length = 0;
  fake.alerts.length = 0;
  fake.sent.length = 0;
  setMessagingState({ userId: 'me', canManageMessages: true, editDialog: null, contextMenu: null, selectedChannel: null });
  configureMessageActions({ alert: (title, text) => fake.alerts.push([title, text]), confirm: () => true, log: () => undefined });
});

describe('direct message actions', () => {
  it('in DMs only the author may delete, whatever the server role; a group chat row offers no edit', () => {
    const own = contextFor(mls(1, 'me', 'bob'), 0, 0, 'dm');
    const theirs = contextFor(mls(2, 'bob', 'me'), 0, 0, 'dm');
    expect([own.canDelete, theirs.canDelete, theirs.serverId]).toEqual([true, false, null]);
    expect(contextFor(mls(2, 'bob', 'me'), 0, 0, 'channel').canDelete).toBe(true);
    expect(canEditInContext(contextFor({ ...mls(3, 'me', 'bob'), group_chat_id: '7', recipient_id: null }, 0, 0, 'dm'))).toBe(false);
  });

  it('an edit goes to the partner of the row and shows the returned text; a failed edit restores the record', async () => {
    await openPair([mls(1, 'me', 'bob'), mls(2, 'bob', 'me')]);
    const updates: unknown[] = [];
    configureMessageActions({ updateDirectMessageWithMls: (async (input: { plaintext: string }) => (updates.push(input), { row: { id: 1, edited_at: 'T' }, plaintext: input.plaintext })) as never });
    const own = getDirectConversationState().messages.find((m) => m.id === 1)!;
    openEditModalForContext(contextFor(own, 0, 0, 'dm'));
    expect(getMessagingState().editDialog?.draft).toBe('text 1');
    setMessagingState((s) => ({ editDialog: { ...s.editDialog!, draft: '  new words ' } }));
    await submitMessageEdit();
    expect(updates).toEqual([{ senderUserId: 'me', recipientUserId: 'bob', messageId: 1, plaintext: 'new words' }]);
    expect(textOf(1)).toBe('new words');
    expect(getDirectConversationState().messages.find((m) => m.id === 1)?.edited_at).toBe('T');

    configureMessageActions({ updateDirectMessageWithMls: (async () => Promise.reject(new Error('offline'))) as never });
    openEditModalForContext(contextFor(getDirectConversationState().messages.find((m) => m.id === 1)!, 0, 0, 'dm'));
    setMessagingState((s) => ({ editDialog: { ...s.editDialog!, draft: 'lost' } }));
    await submitMessageEdit();
    expect(textOf(1)).toBe('new words');
    expect(fake.alerts).toEqual([['Edit failed', 'offline']]);
  });

  it("another's message cannot be edited; deleting an own one filters by sender and touches no channel row", async () => {
    await openPair([mls(1, 'me', 'bob'), mls(2, 'bob', 'me')]);
    openEditModalForContext(contextFor(getDirectConversationState().messages.find((m) => m.id === 2)!, 0, 0, 'dm'));
    expect(getMessagingState().editDialog).toBeNull();
    await handleDeleteMessage(contextFor(getDirectConversationState().messages.find((m) => m.id === 2)!, 0, 0, 'dm'));
    expect(fake.calls.filter((c) => c.table === 'direct_messages')).toEqual([]);
    await handleDeleteMessage(contextFor(getDirectConversationState().messages.find((m) => m.id === 1)!, 0, 0, 'dm'));
    expect(getDirectConversationState().messages.map((m) => m.id)).toEqual([2]);
    const deletes = fake.calls.filter((c) => c.table === 'direct_messages');
    expect(deletes.map((c) => c.ops)).toEqual([[['delete'], ['eq', 'id', 1], ['eq', 'sender_id', 'me']]]);
    expect(fake.calls.some((c) => c.table === 'messages')).toBe(false);
    expect(fake.calls.find((c) => c.table === 'message_attachments')?.ops).toContainEqual(['eq', 'direct_message_id', 1]);
  });

  it('a reply carries its meta with the quoted sender names; replying to a reply keeps the chain root', async () => {
    await openPair([mls(1, 'me', 'bob'), mls(2, 'bob', 'me')]);
    const theirs = getDirectConversationState().messages.find((m) => m.id === 2)!;
    const meta = buildDirectReplyMeta({ mode: 'reply', message: theirs }, { username: 'me', display_name: 'Me', avatar_url: null }, { username: 'bob', display_name: 'Bob', avatar_url: null });
    expect(meta).toMatchObject({ message_id: '2', parent_message_id: '2', root_message_id: '2', preview_text: 'text 2', sender_user_id: 'bob', sender_display_name: 'Bob', sender_username: 'bob' });
    const stored = await sendDirectText('me', 'bob', 'answer', { replyMeta: meta });
    expect(fake.sent).toEqual([{ senderUserId: 'me', recipientUserId: 'bob', plaintext: 'answer', replyMeta: meta }]);
    expect(stored?.reply_resolved).toEqual(meta);
    const again = buildDirectReplyMeta({ mode: 'reply', message: { ...stored!, sender_id: 'me' } }, { username: 'me', display_name: 'Me', avatar_url: null }, null);
    expect(again).toMatchObject({ parent_message_id: '500', root_message_id: '2', sender_display_name: 'Me' });
  });
});

describe('direct sends', () => {
  it('a failed send is marked with its error and a retry reuses its local id; the list never holds two copies', async () => {
    await openPair([]);
    fake.failures.next = 1;
    expect(await sendDirectText('me', 'bob', 'try me')).toBeUndefined();
    const mine = () => getDirectConversationState().messages.filter((m) => m.plaintext_resolved === 'try me');
    const failed = mine();
    expect(failed.map((m) => [m.local_status, m.local_error])).toEqual([['failed', 'no route']]);
    expect(fake.alerts).toEqual([['Message failed', 'Detail: no route']]);
    const stored = await sendDirectText('me', 'bob', 'try me', { existingLocalId: String(failed[0].id) });
    expect(mine().map((m) => [m.id, m.ui_key, m.local_status])).toEqual([[500, failed[0].id, 'sent']]);
    expect(stored?.ui_key).toBe(failed[0].id);
  });
});

describe('group chat sends', () => {
  it('refuse attachments before anything is stored and carry no reply meta', async () => {
    closeDirectConversation();
    fake.history.get_dm_group_message_history = [];
    await openDirectConversation('me', 'group:7');
    const file = { kind: 'file', id: 'a', storage_bucket: 'b', storage_path: 'p', name: 'n', mime_type: 'text/plain', key_base64: 'k', iv_base64: 'i', size: 1 } as const;
    expect(await sendDirectText('me', 'group:7', 'with file', { attachments: [file] })).toBeUndefined();
    expect(fake.alerts).toEqual([['Not supported', 'Attachments are not available in group chats yet.']]);
    expect(fake.rpcs.some(([name]) => name === 'send_dm_group_message')).toBe(false);
    expect(getDirectConversationState().messages).toEqual([]);

    const stored = await sendDirectText('me', 'group:7', '{"halvane_message":1,"text":"x"}', { replyMeta: { message_id: '1' } });
    expect(fake.rpcs.filter(([name]) => name === 'send_dm_group_message')).toEqual([['send_dm_group_message', { p_group_chat_id: '7', p_plaintext: '{"halvane_message":1,"text":"x"}' }]]);
    expect(stored?.reply_resolved).toBeNull();
    expect(getDirectConversationState().messages.map((m) => m.local_status)).toEqual(['sent']);
  });
});

describe('direct conversation caches', () => {
  it('preloading fills the caches of direct conversations only, with one history call per conversation', async () => {
    closeDirectConversation();
    fake.history.get_dm_message_history = [mls(2, 'carol', 'me'), mls(1, 'me', 'carol')];
    await Promise.all([
      preloadVisibleDMs('me', [{ auth_id: 'carol' }, { auth_id: 'group:9' }]),
      preloadVisibleDMs('me', [{ auth_id: 'carol' }]),
    ]);
    expect(fake.rpcs.map(([name]) => name)).toEqual(['get_dm_message_history']);
    expect(getCachedDMMessages('me', 'carol')?.map((m) => m.plaintext_resolved)).toEqual(['text 1', 'text 2']);
    expect(getCachedDMMessages('me', 'group:9')).toBeNull();
    expect(getDirectConversationState().messages).toEqual([]);
  });

  it('opening a cached conversation shows it at once; the fresh page then drops a row deleted meanwhile', async () => {
    closeDirectConversation();
    fake.history.get_dm_message_history = [mls(2, 'dave', 'me'), mls(1, 'me', 'dave')];
    await preloadVisibleDMs('me', [{ auth_id: 'dave' }]);
    fake.history.get_dm_message_history = [mls(1, 'me', 'dave')];
    const opening = openDirectConversation('me', 'dave');
    expect(getDirectConversationState()).toMatchObject({ loading: false });
    expect(getDirectConversationState().messages.map((m) => m.id)).toEqual([1, 2]);
    await opening;
    expect(getDirectConversationState().messages.map((m) => m.id)).toEqual([1]);
  });
});
