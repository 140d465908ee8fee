import { describe, expect, it } from 'vitest';
import {
  PRESENCE_CONFIG,
  getMemberStatusColor,
  getMemberStatusLine,
  getPresenceColor,
  isListedOnline,
  normalizeStatusMessage,
  presenceChosenElsewhere,
  resolveEffectivePresence,
  type PresenceOptions,
  type PresenceUser,
} from './presence';
import { mergeUserRow, searchResultLabel, toPendingEntries, userMenuItems, type FriendshipRow, type UserProfile } from './friendsModel';
import { presenceDotBorder } from './PresenceAvatar';
import { THEME } from '../theme/tokens';

const NOW = Date.parse('2026-01-01T12:00:00.000Z');
const ago = (ms: number) => new Date(NOW - ms).toISOString();
const ME = 'me';
const OTHER = 'other';

type PresenceCase = [string, PresenceUser, PresenceOptions, string | null, string];

describe('effective presence', () => {
  it.each<PresenceCase>([
    ['dnd 4:59 ago', { presence: 'dnd', last_seen: ago(299_000) }, {}, 'dnd', 'Do Not Disturb'],
    ['dnd 5:01 ago', { presence: 'dnd', last_seen: ago(301_000) }, {}, null, 'Offline'],
    ['exactly five minutes', { presence: 'idle', last_seen: ago(300_000) }, {}, 'idle', 'Idle'],
    ['invisible, fresh', { presence: 'invisible', last_seen: ago(0) }, {}, null, 'Offline'],
    ['null presence', { presence: null, last_seen: ago(0) }, {}, null, 'Offline'],
    ['no last seen', { presence: 'online', last_seen: null }, {}, null, 'Offline'],
    ['unparsable last seen', { presence: 'online', last_seen: 'yesterday-ish' }, {}, null, 'Offline'],
    ['unknown key, fresh', { presence: 'away', last_seen: ago(0) }, {}, 'away', 'Online'],
    ['live presence wins over a stale row', { presence: null, last_seen: null }, { livePresence: 'idle' }, 'idle', 'Idle'],
    ['live invisible', { presence: 'online', last_seen: ago(0) }, { livePresence: 'invisible' }, null, 'Offline'],
    ['live empty', { presence: 'online', last_seen: ago(0) }, { livePresence: '' }, null, 'Offline'],
    ...PRESENCE_CONFIG.filter((c) => c.key !== 'invisible').map(
      (c): PresenceCase => [`fresh ${c.key}`, { presence: c.key, last_seen: ago(1000) }, {}, c.key, c.label],
    ),
  ])('%s', (_name, user, options, presence, line) => {
    expect(resolveEffectivePresence(user, { now: NOW, ...options })).toBe(presence);
    expect(getMemberStatusLine(user, { now: NOW, ...options })).toBe(line);
  });

  it('a status message wins over the presence label, and greys the line', () => {
    const user = { presence: 'dnd', last_seen: ago(0), status_message: '  at lunch ' };
    expect(getMemberStatusLine(user, { now: NOW })).toBe('at lunch');
    expect(getMemberStatusColor(user, { now: NOW })).toBe(THEME.subtext);
    expect(getMemberStatusLine({ ...user, last_seen: ago(600_000) }, { now: NOW })).toBe('at lunch');
  });

  it('colours: each key, empty as online, unknown as online; status colour subdued when offline or unknown', () => {
    expect(PRESENCE_CONFIG.map((c) => [c.key, getPresenceColor(c.key)])).toEqual([
      ['online', '#23A559'],
      ['idle', '#F0B232'],
      ['dnd', '#F23F43'],
      ['invisible', '#80848E'],
    ]);
    expect(getPresenceColor(null)).toBe('#23A559');
    expect(getPresenceColor('weird')).toBe('#23A559');
    expect(getMemberStatusColor({ presence: 'dnd', last_seen: ago(0) }, { now: NOW })).toBe('#F23F43');
    expect(getMemberStatusColor({ presence: 'weird', last_seen: ago(0) }, { now: NOW })).toBe(THEME.subtext);
    expect(getMemberStatusColor({ presence: 'online', last_seen: ago(900_000) }, { now: NOW })).toBe(THEME.subtext);
  });

  it('the Online tab counts the stored presence alone, without staleness', () => {
    expect([{ presence: 'online', last_seen: ago(3_600_000) }, { presence: 'dnd' }].every(isListedOnline)).toBe(true);
    expect([{ presence: 'invisible' }, { presence: 'offline' }, { presence: null }, {}].some(isListedOnline)).toBe(false);
  });

  it.each([
    ['200 characters keep the first 128', 'x'.repeat(200), 'x'.repeat(128)],
    ['only spaces clear the status', '    ', null],
    ['trimmed', '  brb  ', 'brb'],
    ['emoji count as one character each', '😀'.repeat(130), '😀'.repeat(128)],
    ['null', null, null],
  ])('status message: %s', (_name, text, stored) => {
    expect(normalizeStatusMessage(text)).toBe(stored);
  });

  it.each([
    ['another device chose dnd', { presence: 'online' }, { presence: 'dnd', last_seen: ago(0) }, 'online', true],
    ['heartbeat: presence unchanged', { presence: 'online' }, { presence: 'online', last_seen: ago(0) }, 'idle', false],
    ['this page\'s own write coming back', { presence: 'idle' }, { presence: 'online', last_seen: ago(0) }, 'online', false],
    ['a change from before this shell started, arriving late', { presence: 'idle' }, { presence: 'online', last_seen: ago(2000) }, 'invisible', false],
    ['a change without a time', { presence: 'idle' }, { presence: 'dnd', last_seen: null }, 'online', false],
    ['sign-out elsewhere (null) keeps the shown presence', { presence: 'dnd' }, { presence: null, last_seen: ago(0) }, 'dnd', false],
    ['no old row in the event', undefined, { presence: 'dnd', last_seen: ago(0) }, 'online', false],
    ['unknown value', { presence: 'online' }, { presence: 'away', last_seen: ago(0) }, 'online', false],
  ] as const)('own row: %s', (_name, old, row, lastWritten, expected) => {
    expect(presenceChosenElsewhere(old, row, lastWritten, NOW - 1000)).toBe(expected);
  });

  it('dot border is max(2, size / 4 rounded down)', () => {
    expect([6, 10, 12, 17].map(presenceDotBorder)).toEqual([2, 2, 3, 4]);
  });
});

const row = (requester: string, recipient: string, status: string, id = 1): FriendshipRow => ({ id, requester_id: requester, recipient_id: recipient, status });

describe('friendship rows', () => {
  it('pending list: direction from the user, other user profile or null, other statuses dropped', () => {
    const profiles = new Map<string, UserProfile>([['a', { auth_id: 'a', username: 'anna' }]]);
    const entries = toPendingEntries(
      [row(ME, 'a', 'pending', 1), row('b', ME, 'pending', 2), row(ME, 'c', 'accepted', 3), row('x', 'y', 'pending', 4)],
      ME,
      profiles,
    );
    expect(entries.map((e) => [e.id, e.isIncoming, e.otherUser?.username ?? null])).toEqual([
      [1, false, 'anna'],
      [2, true, null],
    ]);
  });

  it.each([
    ['no row', null, 'Add'],
    ['accepted', row(OTHER, ME, 'accepted'), 'Friends'],
    ['pending sent by me', row(ME, OTHER, 'pending'), 'Pending'],
    ['pending sent to me', row(OTHER, ME, 'pending'), 'Accept'],
    ['blocked by me', row(ME, OTHER, 'blocked'), 'Blocked'],
    ['blocked by them', row(OTHER, ME, 'blocked'), 'Blocked'],
  ] as const)('search result: %s → %s', (_name, friendship, label) => {
    expect(searchResultLabel(friendship, ME)).toBe(label);
  });

  it.each([
    ['no row', null, ['View Profile', 'Send Message', 'Add Friend', 'Report User', 'Block']],
    ['pending (either way)', row(OTHER, ME, 'pending'), ['View Profile', 'Send Message', 'Request Pending', 'Report User', 'Block']],
    ['accepted', row(ME, OTHER, 'accepted'), ['View Profile', 'Send Message', 'Remove Friend', 'Report User', 'Block']],
    ['blocked by me', row(ME, OTHER, 'blocked'), ['View Profile', 'Send Message', 'Report User', 'Unblock']],
    ['blocked by them', row(OTHER, ME, 'blocked'), ['View Profile', 'Send Message', 'Report User', 'Block']],
  ] as const)('user menu: %s', (_name, friendship, items) => {
    expect(userMenuItems(ME, OTHER, friendship)).toEqual(items);
  });

  it('user menu on oneself offers the profile only', () => {
    expect(userMenuItems(ME, ME, null)).toEqual(['View Profile']);
  });

  it('a changed user row merges its public fields only, into matching entries only', () => {
    const list: UserProfile[] = [{ auth_id: 'a', username: 'anna', display_name: 'Anna' }, { auth_id: 'b', username: 'bob' }];
    const next = mergeUserRow(list, { auth_id: 'a', username: 'anna', display_name: 'Queen Anna', presence: 'dnd', email: 'x@y' } as UserProfile);
    expect(next[0]).toEqual({ auth_id: 'a', username: 'anna', display_name: 'Queen Anna', presence: 'dnd' });
    expect(next[1]).toBe(list[1]);
    expect(mergeUserRow(list, { auth_id: 'zzz', username: 'z' })).toBe(list);
  });
});
