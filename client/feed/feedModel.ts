// Pure feed logic: records with their defaults, the six sorts, vote arithmetic, stored comment payloads, the
// comment thread, flair chip colours, time and snippet texts.

export type VoteType = 'up' | 'down';
export type FeedSort = 'hot' | 'new' | 'top_today' | 'top_week' | 'top_all' | 'rising';

export const FEED_SORTS: ReadonlyArray<{ key: FeedSort; label: string }> = [
  { key: 'hot', label: 'Hot' },
  { key: 'new', label: 'New' },
  { key: 'top_today', label: 'Top (Today)' },
  { key: 'top_week', label: 'Top (Week)' },
  { key: 'top_all', label: 'Top (All Time)' },
  { key: 'rising', label: 'Rising' },
];
export const DEFAULT_FEED_SORT: FeedSort = 'hot';
export const FEED_PAGE_LIMIT = 120;
export const SERVER_FEED_PAGE_LIMIT = 60;
export const POST_TITLE_MAX = 200;
export const POST_BODY_MAX = 5000;
export const COMMENT_MAX = 1000;

export function isFeedSort(value: unknown): value is FeedSort {
  return FEED_SORTS.some((s) => s.key === value);
}

export interface FeedPost {
  id: number;
  server_id: number | null;
  server_name: string;
  server_handle: string | null;
  server_icon: string | null;
  author_id: string;
  author_username: string;
  author_display_name: string | null;
  author_avatar: string | null;
  title: string;
  content: string;
  flair_id: number | null;
  flair_name: string | null;
  flair_color: string | null;
  created_at: string;
  upvotes: number;
  downvotes: number;
  my_vote: VoteType | null;
  comment_count: number;
  feed_reason: string | null;
  // Added by the client.
  is_own_post: boolean;
  server_invite_code: string | null;
  server_require_approval: boolean;
  server_already_member: boolean;
  server_pending_join_request: boolean;
  can_join_server: boolean;
  server_can_leave: boolean;
  author_followed: boolean;
}

export interface FeedComment {
  id: number | string;
  post_id: number;
  author_id: string;
  content: string;
  parent_comment_id: string | null;
  created_at: string;
  upvotes: number;
  downvotes: number;
  my_vote: VoteType | null;
  author_username: string;
  author_display_name: string | null;
  author_avatar: string | null;
  reply_count: number;
}

type Raw = Record<string, unknown>;

const text = (v: unknown, fallback = ''): string => (typeof v === 'string' ? v : fallback);
const textOrNull = (v: unknown): string | null => (typeof v === 'string' && v !== '' ? v : null);
const num = (v: unknown): number => {
  const n = typeof v === 'number' ? v : typeof v === 'string' ? Number(v) : NaN;
  return Number.isFinite(n) ? n : 0;
};
const idOrNull = (v: unknown): number | null => (v == null || v === '' ? null : Number.isFinite(Number(v)) ? Number(v) : null);
const vote = (v: unknown): VoteType | null => (v === 'up' || v === 'down' ? v : null);

/** A row of either feed procedure with the defaults of a feed post; the client fields start unset. */
export function mapFeedPostRow(row: Raw): FeedPost {
  return {
    id: num(row.id),
    server_id: idOrNull(row.server_id),
    server_name: text(row.server_name) || 'Unknown Server',
    server_handle: textOrNull(row.server_handle),
    server_icon: textOrNull(row.server_icon),
    author_id: text(row.author_id),
    author_username: text(row.author_username) || 'unknown',
    author_display_name: textOrNull(row.author_display_name),
    author_avatar: textOrNull(row.author_avatar),
    title: text(row.title),
    content: text(row.content),
    flair_id: idOrNull(row.flair_id),
    flair_name: textOrNull(row.flair_name),
    flair_color: textOrNull(row.flair_color),
    created_at: text(row.created_at),
    upvotes: num(row.upvotes),
    downvotes: num(row.downvotes),
    my_vote: vote(row.my_vote),
    comment_count: num(row.comment_count),
    feed_reason: textOrNull(row.feed_reason),
    is_own_post: false,
    server_invite_code: null,
    server_require_approval: false,
    server_already_member: false,
    server_pending_join_request: false,
    can_join_server: false,
    server_can_leave: false,
    author_followed: false,
  };
}

export interface FeedJoinData {
  userId: string;
  servers: Map<string, { invite_code: string | null; require_approval: boolean }>;
  roles: Map<string, string>;
  pending: Set<string>;
  subscribed: Set<string>;
  followed: Set<string>;
}

/** The derived join, leave and follow fields of a loaded post. */
export function deriveFeedPostFields(post: FeedPost, data: FeedJoinData): FeedPost {
  const key = post.server_id == null ? null : String(post.server_id);
  const server = key ? data.servers.get(key) : undefined;
  const role = key ? data.roles.get(key) : undefined;
  const member = role !== undefined;
  const pending = key != null && data.pending.has(key);
  return {
    ...post,
    is_own_post: post.author_id === data.userId,
    server_invite_code: server?.invite_code ?? null,
    server_require_approval: Boolean(server?.require_approval),
    server_already_member: member,
    server_pending_join_request: pending,
    can_join_server: key != null && !member && !pending,
    server_can_leave: member && role !== 'owner' && !(key != null && data.subscribed.has(key)),
    author_followed: data.followed.has(post.author_id),
  };
}

const HOUR_MS = 3_600_000;

function ageMs(post: { created_at: string }, now: number): number {
  const t = Date.parse(post.created_at);
  return Number.isFinite(t) ? now - t : Number.POSITIVE_INFINITY;
}

function stableSortDesc<T>(items: T[], key: (item: T) => number): T[] {
  return items
    .map((item, index) => ({ item, index, k: key(item) }))
    .sort((a, b) => (b.k === a.k ? a.index - b.index : b.k > a.k ? 1 : -1))
    .map((e) => e.item);
}

/** Ranks posts in the client; ties keep the order received. */
export function sortFeedPosts<T extends { created_at: string; upvotes: number; downvotes: number }>(posts: T[], sort: FeedSort, now = Date.now()): T[] {
  const score = (p: T) => p.upvotes - p.downvotes;
  const hours = (p: T) => ageMs(p, now) / HOUR_MS;
  const younger = (limit: number) => posts.filter((p) => ageMs(p, now) < limit);
  switch (sort) {
    case 'new':
      return stableSortDesc(posts, (p) => {
        const t = Date.parse(p.created_at);
        return Number.isFinite(t) ? t : Number.NEGATIVE_INFINITY;
      });
    case 'top_today':
      return stableSortDesc(younger(24 * HOUR_MS), score);
    case 'top_week':
      return stableSortDesc(younger(7 * 24 * HOUR_MS), score);
    case 'top_all':
      return stableSortDesc(posts, score);
    case 'rising':
      return stableSortDesc(younger(6 * HOUR_MS), (p) => p.upvotes / Math.max(1, hours(p)));
    case 'hot':
    default:
      return stableSortDesc(posts, (p) => {
        const h = Math.max(0, hours(p));
        return Number.isFinite(h) ? score(p) / Math.pow(h + 2, 1.5) : Number.NEGATIVE_INFINITY;
      });
  }
}

export interface VoteChange {
  up: number;
  down: number;
  next: VoteType | null;
  /** What to do with the stored vote row. */
  write: 'delete' | 'insert' | 'update';
}

/** The vote arithmetic: previous vote p, pressed vote v. */
export function computeVoteChange(previous: VoteType | null, pressed: VoteType): VoteChange {
  if (previous === pressed) {
    return { up: pressed === 'up' ? -1 : 0, down: pressed === 'down' ? -1 : 0, next: null, write: 'delete' };
  }
  if (previous == null) {
    return { up: pressed === 'up' ? 1 : 0, down: pressed === 'down' ? 1 : 0, next: pressed, write: 'insert' };
  }
  return pressed === 'up' ? { up: 1, down: -1, next: 'up', write: 'update' } : { up: -1, down: 1, next: 'down', write: 'update' };
}

export function applyVoteChange<T extends { upvotes: number; downvotes: number; my_vote: VoteType | null }>(item: T, change: VoteChange): T {
  return { ...item, upvotes: item.upvotes + change.up, downvotes: item.downvotes + change.down, my_vote: change.next };
}

export interface StoredCommentPayload {
  text: string;
  parent_comment_id: string | null;
  votes: { up: number; down: number; by_user: Record<string, unknown> };
}

export function serializeStoredCommentPayload(textValue: string, parentCommentId: string | number | null, votes?: { up?: number; down?: number }): string {
  return JSON.stringify({
    text: textValue,
    parent_comment_id: parentCommentId == null ? null : String(parentCommentId),
    votes: { up: votes?.up ?? 0, down: votes?.down ?? 0, by_user: {} },
  });
}

export function parseStoredCommentPayload(content: unknown): StoredCommentPayload {
  const whole = typeof content === 'string' ? content : '';
  const plain = { text: whole, parent_comment_id: null, votes: { up: 0, down: 0, by_user: {} } };
  if (!whole.trimStart().startsWith('{')) return plain;
  let parsed: unknown;
  try {
    parsed = JSON.parse(whole);
  } catch {
    return plain;
  }
  if (typeof parsed !== 'object' || parsed === null || Array.isArray(parsed)) return plain;
  const record = parsed as Raw;
  if (typeof record.text !== 'string') return plain;
  const votes = (typeof record.votes === 'object' && record.votes !== null ? record.votes : {}) as Raw;
  const count = (v: unknown) => (typeof v === 'number' && Number.isFinite(v) ? v : 0);
  return {
    text: record.text,
    parent_comment_id: typeof record.parent_comment_id === 'string' ? record.parent_comment_id : null,
    votes: { up: count(votes.up), down: count(votes.down), by_user: {} },
  };
}

/** A comment row of the procedure (or a stored insert) as the client holds it, before the tree is built. */
export function mapCommentRow(row: Raw): FeedComment {
  const payload = parseStoredCommentPayload(row.content);
  return {
    id: typeof row.id === 'number' || typeof row.id === 'string' ? row.id : '',
    post_id: num(row.post_id),
    author_id: text(row.author_id),
    content: payload.text,
    parent_comment_id: payload.parent_comment_id,
    created_at: text(row.created_at),
    upvotes: num(row.upvotes),
    downvotes: num(row.downvotes),
    my_vote: vote(row.my_vote),
    author_username: text(row.author_username) || 'unknown',
    author_display_name: textOrNull(row.author_display_name),
    author_avatar: textOrNull(row.author_avatar),
    reply_count: 0,
  };
}

/**
 * Sets each comment's reply count. A parent that is missing from the list, a comment naming itself, or a
 * parent chain that loops makes the comment a top-level one, so every comment shows exactly once.
 */
export function buildCommentTree(comments: FeedComment[]): FeedComment[] {
  const byId = new Map(comments.map((c) => [String(c.id), c]));
  const resolvedParent = new Map<string, string | null>();
  for (const c of comments) {
    const id = String(c.id);
    let parent = c.parent_comment_id != null && byId.has(c.parent_comment_id) && c.parent_comment_id !== id ? c.parent_comment_id : null;
    if (parent != null) {
      // Walk up; a chain that comes back to this comment is a cycle.
      const seen = new Set([id]);
      let cursor: string | null = parent;
      while (cursor != null) {
        if (seen.has(cursor)) {
          parent = null;
          break;
        }
        seen.add(cursor);
        const up: string | null | undefined = byId.get(cursor)?.parent_comment_id;
        cursor = up != null && byId.has(up) ? up : null;
      }
    }
    resolvedParent.set(id, parent);
  }
  const replies = new Map<string, number>();
  for (const parent of resolvedParent.values()) if (parent != null) replies.set(parent, (replies.get(parent) ?? 0) + 1);
  return comments.map((c) => ({ ...c, parent_comment_id: resolvedParent.get(String(c.id)) ?? null, reply_count: replies.get(String(c.id)) ?? 0 }));
}

/** The comments of one level of the thread, in the order received. */
export function commentChildren(comments: FeedComment[], parentId: string | null): FeedComment[] {
  return comments.filter((c) => (c.parent_comment_id ?? null) === parentId);
}

export function feedTimeAgo(createdAt: string, now = Date.now()): string {
  const t = Date.parse(createdAt);
  const seconds = Number.isFinite(t) ? Math.max(0, Math.floor((now - t) / 1000)) : 0;
  if (seconds < 60) return 'just now';
  const minutes = Math.floor(seconds / 60);
  if (minutes < 60) return `${minutes}m`;
  const hours = Math.floor(minutes / 60);
  if (hours < 24) return `${hours}h`;
  return `${Math.floor(hours / 24)}d`;
}

export function buildFeedSnippet(value: string, limit = 240): string {
  const flat = value.replace(/\s+/g, ' ').trim();
  if (flat.length <= limit) return flat;
  return `${flat.slice(0, Math.max(0, limit - 1)).replace(/\s+$/, '')}...`;
}

const HEX_COLOUR = /^#[0-9a-fA-F]{6}$/;

/** The flair chip's colours, or null when the post has no flair; a colour that is not a hex colour is not used. */
export function flairChipStyle(post: { flair_name: string | null; flair_color: string | null }): { name: string; color: string | null; background: string | null } | null {
  if (!post.flair_name) return null;
  const color = post.flair_color && HEX_COLOUR.test(post.flair_color) ? post.flair_color : null;
  return { name: post.flair_name, color, background: color ? `${color}22` : null };
}

/** The flair id a new post is stored with: server posts only, and only one of that server's flairs. */
export function flairForNewPost(serverId: number | string | null, flairId: number | string | null, flairs: Array<{ id: number | string }>): number | null {
  if (serverId == null || flairId == null || flairId === '') return null;
  return flairs.some((f) => String(f.id) === String(flairId)) ? Number(flairId) : null;
}

export function postSourceLabel(post: Pick<FeedPost, 'server_id' | 'server_handle' | 'server_name' | 'author_username'>): string {
  if (post.server_id != null) return post.server_handle ? `h/${post.server_handle}` : post.server_name || 'server';
  return `@${post.author_username || 'unknown'}`;
}

export function postReasonLine(post: Pick<FeedPost, 'server_id' | 'feed_reason'>): string {
  if (post.feed_reason) return post.feed_reason;
  return post.server_id != null ? 'Because this server is in the global feed' : 'Because you may have missed this profile post';
}

export function feedJoinButtonLabel(post: Pick<FeedPost, 'server_already_member' | 'server_pending_join_request' | 'server_require_approval'>, joining: boolean): string {
  if (joining) return '...';
  if (post.server_already_member) return 'Joined';
  if (post.server_pending_join_request) return 'Cancel request';
  return post.server_require_approval ? 'Request' : 'Join';
}

export function commentCountLabel(count: number): string {
  return `${count} ${count === 1 ? 'comment' : 'comments'}`;
}

/** The global feed's search: title, content, server name or author name, ignoring case. */
export function matchesFeedSearch(post: FeedPost, query: string): boolean {
  const q = query.trim().toLowerCase();
  if (!q) return true;
  return [post.title, post.content, post.server_name, post.author_username, post.author_display_name ?? ''].some((v) => v.toLowerCase().includes(q));
}

export function authorName(item: { author_display_name: string | null; author_username: string }): string {
  return item.author_display_name || item.author_username || 'unknown';
}
