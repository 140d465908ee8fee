import { describe, expect, it } from 'vitest';
import {
  buildCommentTree,
  buildFeedSnippet,
  commentChildren,
  computeVoteChange,
  deriveFeedPostFields,
  feedTimeAgo,
  flairChipStyle,
  flairForNewPost,
  mapCommentRow,
  mapFeedPostRow,
  parseStoredCommentPayload,
  serializeStoredCommentPayload,
  sortFeedPosts,
  type FeedComment,
  type FeedSort,
} from './feedModel';

const NOW = Date.parse('2026-06-01T12:00:00Z');
const hoursAgo = (h: number) => new Date(NOW - h * 3_600_000).toISOString();
const p = (id: string, h: number, up: number, down = 0) => ({ id, created_at: hoursAgo(h), upvotes: up, downvotes: down });

describe('sortFeedPosts', () => {
  const fixture = [
    p('old-big', 10, 30),
    p('fresh', 1, 10),
    p('negative', 0.5, 0, 5),
    p('tie-a', 3, 4),
    p('tie-b', 3, 4),
    p('day-old', 30, 100),
    p('week-old', 200, 500),
    p('half-hour', 0.5, 3),
  ];
  const cases: Array<[FeedSort, string[]]> = [
    // score / (hours + 2)^1.5: 10/3^1.5 ≈ 1.92 beats 30/12^1.5 ≈ 0.72; negative scores sink below old posts
    ['hot', ['fresh', 'half-hour', 'old-big', 'day-old', 'tie-a', 'tie-b', 'week-old', 'negative']],
    ['new', ['negative', 'half-hour', 'fresh', 'tie-a', 'tie-b', 'old-big', 'day-old', 'week-old']],
    ['top_today', ['old-big', 'fresh', 'tie-a', 'tie-b', 'half-hour', 'negative']],
    ['top_week', ['day-old', 'old-big', 'fresh', 'tie-a', 'tie-b', 'half-hour', 'negative']],
    ['top_all', ['week-old', 'day-old', 'old-big', 'fresh', 'tie-a', 'tie-b', 'half-hour', 'negative']],
    // upvotes / max(1, hours): the half-hour-old post counts as one hour old (3), below fresh (10)
    ['rising', ['fresh', 'half-hour', 'tie-a', 'tie-b', 'negative']],
  ];
  it.each(cases)('%s', (sort, expected) => {
    expect(sortFeedPosts(fixture, sort, NOW).map((x) => x.id)).toEqual(expected);
  });

  it('keeps the received order on ties whichever comes first', () => {
    const reversed = [fixture[4], fixture[3]];
    expect(sortFeedPosts(reversed, 'top_all', NOW).map((x) => x.id)).toEqual(['tie-b', 'tie-a']);
  });

  it('puts posts without a readable time last under new and drops them from the windows', () => {
    const odd = [{ id: 'bad', created_at: 'nonsense', upvotes: 50, downvotes: 0 }, p('ok', 1, 0)];
    expect(sortFeedPosts(odd, 'new', NOW).map((x) => x.id)).toEqual(['ok', 'bad']);
    expect(sortFeedPosts(odd, 'top_today', NOW).map((x) => x.id)).toEqual(['ok']);
    expect(sortFeedPosts(odd, 'hot', NOW).map((x) => x.id)).toEqual(['ok', 'bad']);
  });
});

describe('computeVoteChange', () => {
  it.each([
    [null, 'up', { up: 1, down: 0, next: 'up', write: 'insert' }],
    [null, 'down', { up: 0, down: 1, next: 'down', write: 'insert' }],
    ['up', 'up', { up: -1, down: 0, next: null, write: 'delete' }],
    ['down', 'down', { up: 0, down: -1, next: null, write: 'delete' }],
    ['up', 'down', { up: -1, down: 1, next: 'down', write: 'update' }],
    ['down', 'up', { up: 1, down: -1, next: 'up', write: 'update' }],
  ] as const)('%s then %s', (previous, pressed, expected) => {
    expect(computeVoteChange(previous, pressed)).toEqual(expected);
  });
});

describe('stored comment payloads', () => {
  it.each([
    ['round trip', serializeStoredCommentPayload('hi', 42), { text: 'hi', parent_comment_id: '42' }],
    ['plain text', 'just words', { text: 'just words', parent_comment_id: null }],
    ['invalid JSON', '{"text": "x"', { text: '{"text": "x"', parent_comment_id: null }],
    ['JSON without text', '{"body": "x"}', { text: '{"body": "x"}', parent_comment_id: null }],
    ['array', '["x"]', { text: '["x"]', parent_comment_id: null }],
    ['numeric parent', '{"text": "x", "parent_comment_id": 7}', { text: 'x', parent_comment_id: null }],
    ['markup stays text', '{"text": "<img src=x onerror=alert(1)>"}', { text: '<img src=x onerror=alert(1)>', parent_comment_id: null }],
  ])('%s', (_name, stored, expected) => {
    expect(parseStoredCommentPayload(stored)).toMatchObject(expected);
  });

  it('writes zero votes unless given and reads non-numbers as zero', () => {
    expect(JSON.parse(serializeStoredCommentPayload('t', null))).toEqual({ text: 't', parent_comment_id: null, votes: { up: 0, down: 0, by_user: {} } });
    expect(parseStoredCommentPayload('{"text":"t","votes":{"up":"9","down":2}}').votes).toEqual({ up: 0, down: 2, by_user: {} });
  });
});

describe('buildCommentTree', () => {
  const c = (id: number, parent: number | string | null): FeedComment =>
    mapCommentRow({ id, post_id: 1, author_id: 'a', content: serializeStoredCommentPayload(`c${id}`, parent), created_at: '' });
  const shape = (list: FeedComment[]) => list.map((x) => [x.id, x.parent_comment_id, x.reply_count]);

  it('nests replies of replies and counts direct replies', () => {
    const tree = buildCommentTree([c(1, null), c(2, 1), c(3, 2), c(4, 1)]);
    expect(shape(tree)).toEqual([[1, null, 2], [2, '1', 1], [3, '2', 0], [4, '1', 0]]);
    expect(commentChildren(tree, null).map((x) => x.id)).toEqual([1]);
    expect(commentChildren(tree, '1').map((x) => x.id)).toEqual([2, 4]);
  });

  it.each([
    ['missing parent', [c(1, null), c(2, 99)], [[1, null, 0], [2, null, 0]]],
    ['self parent', [c(1, 1)], [[1, null, 0]]],
    ['two-cycle', [c(1, 2), c(2, 1)], [[1, null, 0], [2, null, 0]]],
    ['cycle above a reply', [c(1, 3), c(2, 1), c(3, 2), c(4, 3)], [[1, null, 0], [2, null, 0], [3, null, 0], [4, '3', 0]]],
    ['plain-text comment', [mapCommentRow({ id: 5, content: 'hello' })], [[5, null, 0]]],
  ] as const)('shows every comment once despite a %s', (_name, list, expected) => {
    // Comments on a cycle become top-level; nothing is lost or shown twice.
    const tree = buildCommentTree([...list]);
    const reachable: Array<string | number> = [];
    const walk = (parent: string | null, depth: number) => {
      for (const child of commentChildren(tree, parent)) {
        reachable.push(child.id);
        if (depth < 50) walk(String(child.id), depth + 1);
      }
    };
    walk(null, 0);
    expect(reachable.sort()).toEqual(list.map((x) => x.id).sort());
    expect(shape(tree).map(([id, , count]) => [id, count])).toEqual(expected.map(([id, , count]) => [id, count]));
  });
});

describe('flairs', () => {
  it.each([
    ['no flair', { flair_name: null, flair_color: '#ff0000' }, null],
    ['hex colour', { flair_name: 'News', flair_color: '#3366ff' }, { name: 'News', color: '#3366ff', background: '#3366ff22' }],
    ['hostile colour', { flair_name: 'x', flair_color: 'red;background:url(//evil)' }, { name: 'x', color: null, background: null }],
  ])('chip: %s', (_name, post, expected) => {
    expect(flairChipStyle(post)).toEqual(expected);
  });

  it.each([
    ['profile post', null, 3, [{ id: 3 }], null],
    ['none chosen', 10, null, [{ id: 3 }], null],
    ['a flair of the server', 10, '3', [{ id: 3 }], 3],
    ['a flair of another server', 10, 4, [{ id: 3 }], null],
  ] as const)('stored flair: %s', (_name, serverId, flairId, flairs, expected) => {
    expect(flairForNewPost(serverId, flairId, [...flairs])).toBe(expected);
  });
});

describe('texts', () => {
  it.each([
    [59, 'just now'],
    [60, '1m'],
    [59 * 60 + 59, '59m'],
    [61 * 60, '1h'],
    [25 * 3600, '1d'],
    [-30, 'just now'],
  ])('%i seconds ago reads %s', (seconds, expected) => {
    expect(feedTimeAgo(new Date(NOW - seconds * 1000).toISOString(), NOW)).toBe(expected);
  });

  it('cuts snippets at limit - 1 without trailing spaces and flattens whitespace', () => {
    const body = `${'a'.repeat(218)} ${'b'.repeat(81)}`;
    expect(buildFeedSnippet(body, 220)).toBe(`${'a'.repeat(218)}...`);
    expect(buildFeedSnippet('x'.repeat(300), 220)).toBe(`${'x'.repeat(219)}...`);
    expect(buildFeedSnippet('  a \n\n b\t c ')).toBe('a b c');
  });
});

describe('feed post rows', () => {
  it('fills defaults and derives join, leave and follow fields', () => {
    const row = mapFeedPostRow({ id: '7', server_id: 3, author_id: 'u2', created_at: hoursAgo(1), my_vote: 'sideways' });
    expect(row).toMatchObject({ id: 7, server_name: 'Unknown Server', author_username: 'unknown', title: '', upvotes: 0, my_vote: null, comment_count: 0 });
    const data = {
      userId: 'me',
      servers: new Map([['3', { invite_code: 'ABCDEFGH', require_approval: true }]]),
      roles: new Map<string, string>(),
      pending: new Set<string>(),
      subscribed: new Set<string>(),
      followed: new Set(['u2']),
    };
    expect(deriveFeedPostFields(row, data)).toMatchObject({ is_own_post: false, can_join_server: true, server_can_leave: false, server_require_approval: true, author_followed: true });
    expect(deriveFeedPostFields(row, { ...data, pending: new Set(['3']) })).toMatchObject({ can_join_server: false, server_pending_join_request: true });
    expect(deriveFeedPostFields(row, { ...data, roles: new Map([['3', 'member']]) })).toMatchObject({ server_already_member: true, server_can_leave: true });
    expect(deriveFeedPostFields(row, { ...data, roles: new Map([['3', 'owner']]) }).server_can_leave).toBe(false);
    expect(deriveFeedPostFields(row, { ...data, roles: new Map([['3', 'member']]), subscribed: new Set(['3']) }).server_can_leave).toBe(false);
  });
});
