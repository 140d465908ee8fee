import { describe, expect, it } from 'vitest';
import {
  applyChannelSidechainEvents,
  buildChannelDisplayMessages,
  buildLocalMessageId,
  filterDisplayItems,
  getMessageContent,
  getMessageSenderId,
  packetClaimsOtherSender,
  joinDividerText,
  mergeInsertedChannelRow,
  mergeMessagesAscending,
  pageHasMore,
  reduceChannelReactionEvents,
  replaceOptimisticWithStored,
  showsMessageHeader,
  sortMessagesAscending,
  UNAVAILABLE_KEY_RECOVERY,
  LEGACY_CIPHERTEXT_PLACEHOLDER,
  type MessageRecord,
  type SidechainEvent,
} from './messageModel';

const T0 = '2026-01-01T10:00:00.000Z';
const at = (ms: number) => new Date(Date.parse(T0) + ms).toISOString();

function root(id: number | string, sender: string, text: string, ms = 0): MessageRecord {
  return { id, sender_id: sender, created_at: at(ms), plaintext_resolved: text, msg_packet: { encrypted: { from_user_id: sender } } };
}

let eventSeq = 0;
function event(rootId: number | string, actor: string, resolved: Partial<SidechainEvent>, ms = 1000, eventId?: string): MessageRecord {
  const id = `e${++eventSeq}`;
  return {
    id,
    sender_id: actor,
    created_at: at(ms),
    msg_packet: { unencrypted: { packet_type: 'sidechain_event' }, sidechain_event: { root_message_id: String(rootId) } },
    sidechain_event_resolved: {
      type: 'edit',
      root_message_id: String(rootId),
      actor_user_id: actor,
      created_at: at(ms),
      event_id: eventId ?? id,
      ...resolved,
    },
  };
}

const react = (rootId: number, actor: string, op: 'add' | 'remove', ms: number, emote = 'e1', eventId?: string) =>
  event(rootId, actor, { type: 'react', op, emote: { id: emote, name: emote.toUpperCase() } }, ms, eventId);

describe('ordering and merging', () => {
  it.each([
    ['numeric ids on a tie', [{ id: 10 }, { id: 9 }], [9, 10]],
    ['numeric text ids on a tie', [{ id: '10' }, { id: '9' }], ['9', '10']],
    ['non-numeric ids by text', [{ id: 'local:b' }, { id: 'local:a' }], ['local:a', 'local:b']],
    ['a number against text by text', [{ id: 'x' }, { id: 5 }], [5, 'x']],
  ])('%s', (_name, rows, expected) => {
    const list = rows.map((r) => ({ ...r, created_at: T0 }));
    expect(sortMessagesAscending(list).map((r) => r.id)).toEqual(expected);
  });

  it('time wins over id, a missing time counts as the epoch', () => {
    const list = [{ id: 1, created_at: at(5) }, { id: 2, created_at: at(1) }, { id: 3 }];
    expect(sortMessagesAscending(list).map((r) => r.id)).toEqual([3, 2, 1]);
  });

  it('a record of the second list replaces the first one with the same id text', () => {
    const merged = mergeMessagesAscending([root(1, 'a', 'old'), root(2, 'a', 'two', 1)], [{ ...root('1', 'a', 'new') }]);
    expect(merged.map((r) => [r.id, r.plaintext_resolved])).toEqual([['1', 'new'], [2, 'two']]);
  });
});

describe('content', () => {
  it.each([
    ['envelope', '{"halvane_message":1,"text":"hi","attachments":[]}', 'hi'],
    ['other JSON', '{"a":1}', '{"a":1}'],
    ['wrong version', '{"halvane_message":2,"text":"hi"}', '{"halvane_message":2,"text":"hi"}'],
    ['plain text', 'hello\nthere', 'hello\nthere'],
  ])('%s', (_name, plaintext, expected) => {
    expect(getMessageContent({ id: 1, plaintext_resolved: plaintext })).toBe(expected);
  });

  it('unreadable rows show the unavailable texts; plain rows show nothing', () => {
    const mls = { id: 1, mls_group_id: 3, mls_message: { message: 'x' }, ciphertext: LEGACY_CIPHERTEXT_PLACEHOLDER };
    expect(getMessageContent({ ...mls, encryption_unavailable_reason: 'key_recovery_required' })).toBe(UNAVAILABLE_KEY_RECOVERY);
    expect(getMessageContent(mls)).toBe('Encrypted message unavailable on this device');
    expect(getMessageContent({ id: 2, ciphertext: LEGACY_CIPHERTEXT_PLACEHOLDER })).toBe('');
  });

  it('sender: the row’s writer, whatever the packet claims; the resolved sender only without one', () => {
    expect(getMessageSenderId({ id: 1, sender_id: 'row', msg_packet: '{"encrypted":{"from":"pkt"}}' })).toBe('row');
    expect(getMessageSenderId({ id: 1, sender_id: 'row', resolved_sender_user_id: 'res', msg_packet: { encrypted: { from_user_id: 'p' } } })).toBe('row');
    expect(getMessageSenderId({ id: 1, resolved_sender_user_id: 'res' })).toBe('res');
    expect(packetClaimsOtherSender({ id: 1, sender_id: 'row', msg_packet: '{"encrypted":{"from":"pkt"}}' })).toBe(true);
    expect(packetClaimsOtherSender({ id: 1, sender_id: 'row', msg_packet: { encrypted: { from_user_id: 'row' } } })).toBe(false);
  });

  it('a channel row shows only what this device decrypted, never clear text another client put in it', () => {
    const plain = { id: 1, channel_id: 4, sender_id: 'm', ciphertext: 'plain', msg_packet: { encrypted: { msg_content: 'plain' } } };
    expect(getMessageContent(plain)).toBe('Encrypted message unavailable on this device');
    expect(getMessageContent({ ...plain, plaintext_resolved: 'opened' })).toBe('opened');
  });

  it('local ids', () => {
    expect(buildLocalMessageId('channel', 1234)).toMatch(/^local:channel:1234:[0-9a-z]{6}$/);
  });
});

describe('sidechain events', () => {
  const base = root(1, 'alice', 'original');
  it.each([
    ['own edit applies', [event(1, 'alice', { type: 'edit', body: { text: 'changed' } })], 'changed', true],
    ['foreign edit ignored', [event(1, 'bob', { type: 'edit', body: { text: 'hacked' } })], 'original', false],
    ['textless edit ignored', [event(1, 'alice', { type: 'edit', body: {} })], 'original', false],
    [
      'later edit wins',
      [event(1, 'alice', { type: 'edit', body: { text: 'second' } }, 3000), event(1, 'alice', { type: 'edit', body: { text: 'first' } }, 2000)],
      'second',
      true,
    ],
  ])('%s', (_name, events, text, edited) => {
    const out = applyChannelSidechainEvents([base, ...events]);
    const r = out.find((x) => x.id === 1)!;
    expect(r.plaintext_resolved).toBe(text);
    expect(!!r.sidechain_edited_at).toBe(edited);
    expect(out).toHaveLength(1 + events.length);
  });

  it.each([
    ['add then remove leaves none', [react(1, 'bob', 'add', 1000), react(1, 'bob', 'remove', 2000)], []],
    ['remove then add leaves one', [react(1, 'bob', 'remove', 1000), react(1, 'bob', 'add', 2000)], [['e1', 1]]],
    ['duplicate event ids count once', [react(1, 'bob', 'add', 1000, 'e1', 'same'), react(1, 'carol', 'add', 2000, 'e1', 'same')], [['e1', 1]]],
    [
      'by count, then name',
      [react(1, 'a', 'add', 1, 'zz'), react(1, 'b', 'add', 2, 'zz'), react(1, 'a', 'add', 3, 'bb'), react(1, 'c', 'add', 4, 'aa')],
      [['zz', 2], ['aa', 1], ['bb', 1]],
    ],
  ])('reactions: %s', (_name, events, expected) => {
    const r = applyChannelSidechainEvents([base, ...events]).find((x) => x.id === 1)!;
    expect((r.sidechain_reactions ?? []).map((s) => [s.emote_id, s.count])).toEqual(expected);
  });

  it('reduction skips events without actor or emote', () => {
    const events: SidechainEvent[] = [
      { type: 'react', root_message_id: '1', op: 'add', emote: { id: 'x', name: 'X' } },
      { type: 'react', root_message_id: '1', op: 'add', actor_user_id: 'a' },
    ];
    expect(reduceChannelReactionEvents(events)).toEqual([]);
  });

  it('thread comments sorted, counted, deduplicated; an event without its root stays unapplied', () => {
    const c1 = event(1, 'bob', { type: 'thread_comment', body: { text: 'b' } }, 5000, 'c1');
    const c2 = event(1, 'carol', { type: 'thread_comment', body: { text: 'a' } }, 4000, 'c2');
    const dup = event(1, 'carol', { type: 'thread_comment', body: { text: 'a' } }, 4000, 'c2');
    const orphan = event(99, 'bob', { type: 'thread_comment', body: { text: 'lost' } }, 4000);
    const out = applyChannelSidechainEvents([base, c1, c2, dup, orphan]);
    const r = out.find((x) => x.id === 1)!;
    expect(r.sidechain_thread_comments!.map((c) => c.body?.text)).toEqual(['a', 'b']);
    expect(r.sidechain_thread_count).toBe(2);
    expect(out).toHaveLength(5);
  });

  it('applying twice is stable', () => {
    const once = applyChannelSidechainEvents([base, react(1, 'bob', 'add', 1000)]);
    const twice = applyChannelSidechainEvents(once);
    expect(twice.find((x) => x.id === 1)!.sidechain_reactions).toEqual([{ emote_id: 'e1', emote_name: 'E1', count: 1, actor_user_ids: ['bob'] }]);
  });
});

describe('join divider', () => {
  const list = [root(1, 'a', 'one', 0), root(2, 'a', 'two', 60_000), react(1, 'b', 'add', 1000)];
  it.each([
    ['no join time', null, [1, 2]],
    ['invalid join time', 'not a time', [1, 2]],
    ['join before every message', at(-1000), [1, 2]],
    ['join between', at(30_000), ['join-divider-' + at(30_000), 2]],
    ['join after every message', at(120_000), ['join-divider-' + at(120_000)]],
  ])('%s', (_name, joinedAt, ids) => {
    expect(buildChannelDisplayMessages(list, joinedAt).map((item) => item.id)).toEqual(ids);
  });

  it('counts hidden messages with the right noun', () => {
    const [one] = buildChannelDisplayMessages(list, at(30_000));
    expect(joinDividerText(one as never)).toMatch(/^1 encrypted message above - joined .+ at .+$/);
    const [two] = buildChannelDisplayMessages(list, at(120_000));
    expect(joinDividerText(two as never, true)).toMatch(/^2 encrypted messages above · joined /);
  });

  it('search keeps senders and texts, never the divider', () => {
    const rows = [{ ...root(1, 'a', 'hello', 0), display_name: 'Alice' }, { ...root(2, 'b', 'bye', 60_000), display_name: 'Bob' }];
    const items = buildChannelDisplayMessages(rows, at(30_000));
    expect(filterDisplayItems(items, ' ALICE ').map((i) => i.id)).toEqual([]);
    expect(filterDisplayItems(buildChannelDisplayMessages(rows, null), 'alice').map((i) => i.id)).toEqual([1]);
    expect(filterDisplayItems(items, 'bye').map((i) => i.id)).toEqual([2]);
  });
});

describe('pages and grouping', () => {
  const roots = (n: number) => Array.from({ length: n }, (_, i) => root(i + 1, 'a', 'x', i));
  it.each([
    ['50 roots', roots(50), true],
    ['49 roots and events', [...roots(49), react(1, 'b', 'add', 1), react(2, 'b', 'add', 2)], false],
    ['empty', [], false],
  ])('hasMore with %s', (_name, page, expected) => {
    expect(pageHasMore(page)).toBe(expected);
  });

  it.each([
    ['same sender 4:59 later', 'a', 299_000, false],
    ['same sender 5:00 later', 'a', 300_000, true],
    ['other sender at once', 'b', 1000, true],
  ])('%s', (_name, sender, gap, header) => {
    expect(showsMessageHeader(root(2, sender, 'y', gap), root(1, 'a', 'x', 0))).toBe(header);
  });
});

describe('own-row replacement', () => {
  const optimistic: MessageRecord = {
    id: 'local:channel:1:abcdef',
    ui_key: 'local:channel:1:abcdef',
    sender_id: 'me',
    resolved_sender_user_id: 'me',
    plaintext_resolved: 'hi',
    created_at: at(0),
    local_status: 'sending',
  };
  const stored = { ...root(42, 'me', 'hi', 10) };

  it('echo before the send returns: one record, local key kept, sent', () => {
    const echoed = mergeInsertedChannelRow([optimistic], stored, 'me');
    expect(echoed.added).toBe(false);
    expect(echoed.list.map((r) => [r.id, r.ui_key, r.local_status])).toEqual([[42, optimistic.ui_key, 'sent']]);
    const after = replaceOptimisticWithStored(echoed.list, String(optimistic.id), { ...stored, username: 'me' });
    expect(after.map((r) => [r.id, r.ui_key, r.local_status])).toEqual([[42, optimistic.ui_key, 'sent']]);
  });

  it('send returns first, then the echo changes nothing', () => {
    const sent = replaceOptimisticWithStored([optimistic], String(optimistic.id), stored);
    const echoed = mergeInsertedChannelRow(sent, stored, 'me');
    expect(echoed.added).toBe(false);
    expect(echoed.list).toHaveLength(1);
  });

  it('a foreign row with equal text is added, not swapped for the local one', () => {
    const other = mergeInsertedChannelRow([optimistic], root(43, 'bob', 'hi', 10), 'me');
    expect(other.added).toBe(true);
    expect(other.list.map((r) => r.id)).toEqual([optimistic.id, 43]);
  });
});
