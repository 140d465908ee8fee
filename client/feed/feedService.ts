// The feed's state and operations: the global feed and one server feed (each with its open post, comments,
// draft and reply target), votes, the post composer, follows and joins from posts, and the realtime feeds.

import { useSyncExternalStore } from 'react';
import type { RealtimeChannel, SupabaseClient } from '@supabase/supabase-js';
import { showAlert } from '../runtime/dialogs';
import { joinFromFeedPost } from '../servers/membership';
import { quoteFilterValue } from '../servers/directory';
import { getShellData } from '../shell/shellData';
import {
  COMMENT_MAX,
  DEFAULT_FEED_SORT,
  FEED_PAGE_LIMIT,
  POST_BODY_MAX,
  POST_TITLE_MAX,
  SERVER_FEED_PAGE_LIMIT,
  applyVoteChange,
  buildCommentTree,
  computeVoteChange,
  deriveFeedPostFields,
  flairForNewPost,
  isFeedSort,
  mapCommentRow,
  mapFeedPostRow,
  serializeStoredCommentPayload,
  sortFeedPosts,
  type FeedComment,
  type FeedJoinData,
  type FeedPost,
  type FeedSort,
  type VoteType,
} from './feedModel';
import { onAccountScopeEnd } from '../runtime/accountScope';

export type FeedListKey = 'global' | 'server';

export interface FeedListState {
  posts: FeedPost[];
  loading: boolean;
  openPost: FeedPost | null;
  comments: FeedComment[];
  commentsLoading: boolean;
  draft: string;
  replyTarget: FeedComment | null;
  commenting: boolean;
}

export interface FeedFlair {
  id: number;
  name: string;
  color: string | null;
}

export interface ComposerServer {
  id: number | string;
  display_name?: string | null;
  name?: string | null;
  handle?: string | null;
  icon_url?: string | null;
  visibility?: string | null;
}

export interface ComposerState {
  /** null: "My Profile". */
  destination: ComposerServer | null;
  title: string;
  body: string;
  flairId: string;
  flairs: FeedFlair[];
  submitting: boolean;
  search: string;
  publicResults: ComposerServer[];
  searching: boolean;
}

export interface FeedState {
  userId: string | null;
  sort: FeedSort;
  query: string;
  global: FeedListState;
  server: FeedListState & { serverId: string | null };
  composer: ComposerState;
  joining: string[];
  following: string[];
}

const emptyList = (): FeedListState => ({ posts: [], loading: false, openPost: null, comments: [], commentsLoading: false, draft: '', replyTarget: null, commenting: false });
const emptyComposer = (): ComposerState => ({ destination: null, title: '', body: '', flairId: '', flairs: [], submitting: false, search: '', publicResults: [], searching: false });

function initialState(): FeedState {
  return { userId: null, sort: DEFAULT_FEED_SORT, query: '', global: emptyList(), server: { ...emptyList(), serverId: null }, composer: emptyComposer(), joining: [], following: [] };
}

let state: FeedState = initialState();
let client: SupabaseClient | null = null;
const listeners = new Set<() => void>();

function set(patch: Partial<FeedState>): void {
  state = { ...state, ...patch };
  for (const listener of listeners) listener();
}

function setList(key: FeedListKey, patch: Partial<FeedListState>): void {
  if (key === 'global') set({ global: { ...state.global, ...patch } });
  else set({ server: { ...state.server, ...patch } });
}

function setComposer(patch: Partial<ComposerState>): void {
  set({ composer: { ...state.composer, ...patch } });
}

export function getFeedState(): FeedState {
  return state;
}

export function useFeedState(): FeedState {
  return useSyncExternalStore(
    (listener) => {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },
    getFeedState,
    getFeedState,
  );
}

/** Points the feed at a Backend client and a user (tests and the shell session). */
export function configureFeed(backend: SupabaseClient | null, userId: string | null): void {
  client = backend;
  if (userId !== state.userId) state = { ...initialState(), sort: state.sort };
  set({ userId });
}

const errorText = (error: unknown) =>
  error && typeof error === 'object' && 'message' in error && typeof (error as { message: unknown }).message === 'string' ? (error as { message: string }).message : '';

// ---------------------------------------------------------------------------------------------------------
// Loading
// ---------------------------------------------------------------------------------------------------------

/** Reads of the join and follow data; a read that fails counts as empty (the feed still shows). */
async function loadJoinData(backend: SupabaseClient, userId: string, serverIds: number[], authorIds: string[]): Promise<FeedJoinData> {
  const rows = async (query: PromiseLike<{ data: unknown; error: unknown }>): Promise<Record<string, unknown>[]> => {
    const { data, error } = await query;
    return error || !Array.isArray(data) ? [] : (data as Record<string, unknown>[]);
  };
  const none = Promise.resolve([] as Record<string, unknown>[]);
  const [servers, members, pending, subscriptions, follows] = await Promise.all([
    serverIds.length ? rows(backend.from('servers').select('id, invite_code, require_approval').in('id', serverIds)) : none,
    serverIds.length ? rows(backend.from('server_members').select('server_id, role').eq('user_id', userId).in('server_id', serverIds)) : none,
    serverIds.length ? rows(backend.from('server_join_requests').select('server_id').eq('user_id', userId).eq('status', 'pending').in('server_id', serverIds)) : none,
    serverIds.length
      ? rows(backend.from('server_tier_subscriptions').select('server_id').eq('user_id', userId).in('status', ['active', 'trialing']).in('server_id', serverIds))
      : none,
    authorIds.length ? rows(backend.from('profile_follows').select('followed_id').eq('follower_id', userId).in('followed_id', authorIds)) : none,
  ]);
  return {
    userId,
    servers: new Map(servers.map((s) => [String(s.id), { invite_code: (s.invite_code as string | null) ?? null, require_approval: Boolean(s.require_approval) }])),
    roles: new Map(members.map((m) => [String(m.server_id), String(m.role ?? '').trim().toLowerCase()])),
    pending: new Set(pending.map((r) => String(r.server_id))),
    subscribed: new Set(subscriptions.map((r) => String(r.server_id))),
    followed: new Set(follows.map((r) => String(r.followed_id))),
  };
}

let globalLoad: Promise<void> | null = null;
let globalReloadWanted = false;

/** Loads and ranks the global feed; errors are raised and leave the list as it was. */
export async function fetchFeed(sort: FeedSort = state.sort): Promise<void> {
  const backend = client;
  const userId = state.userId;
  if (!backend || !userId) return;
  setList('global', { loading: true });
  try {
    const { data, error } = await backend.rpc('get_visible_feed_posts', { p_limit: FEED_PAGE_LIMIT });
    if (error) throw error;
    if (!Array.isArray(data)) return;
    const mapped = (data as Record<string, unknown>[]).map(mapFeedPostRow);
    const serverIds = [...new Set(mapped.filter((p) => p.server_id != null).map((p) => Number(p.server_id)))];
    const authorIds = [...new Set(mapped.filter((p) => p.server_id == null && p.author_id !== userId).map((p) => p.author_id))];
    const join = await loadJoinData(backend, userId, serverIds, authorIds);
    if (state.userId !== userId) return;
    const posts = sortFeedPosts(mapped.map((p) => deriveFeedPostFields(p, join)), sort);
    const open = state.global.openPost;
    setList('global', { posts, openPost: open ? posts.find((p) => p.id === open.id) ?? open : null });
  } finally {
    setList('global', { loading: false });
  }
}

/** A reload for a realtime event: events arriving during a load cause one more load afterwards. */
function reloadGlobalFeed(): void {
  if (globalLoad) {
    globalReloadWanted = true;
    return;
  }
  globalLoad = fetchFeed()
    .catch((error) => console.error('[Feed] reload failed', error))
    .finally(() => {
      globalLoad = null;
      if (globalReloadWanted) {
        globalReloadWanted = false;
        reloadGlobalFeed();
      }
    });
}

export function setFeedSort(sort: string): void {
  const next = isFeedSort(sort) ? sort : DEFAULT_FEED_SORT;
  set({ sort: next });
  void fetchFeed(next).catch((error) => console.error('[Feed] load failed', error));
}

export function setFeedQuery(query: string): void {
  set({ query });
}

/** Loads one server's feed (newest first) and replaces its realtime feeds. */
export async function fetchServerFeedPosts(serverId: number | string): Promise<void> {
  const backend = client;
  const userId = state.userId;
  if (!backend || !userId) return;
  const key = String(serverId);
  if (state.server.serverId !== key) set({ server: { ...emptyList(), serverId: key } });
  setList('server', { loading: true });
  try {
    const { data, error } = await backend.rpc('get_server_feed_posts', { p_server_id: Number(serverId), p_limit: SERVER_FEED_PAGE_LIMIT });
    if (error) throw error;
    if (state.server.serverId !== key) return;
    const posts = (Array.isArray(data) ? (data as Record<string, unknown>[]) : []).map((row) => ({ ...mapFeedPostRow(row), is_own_post: row.author_id === userId }));
    const open = state.server.openPost;
    setList('server', { posts, openPost: open ? posts.find((p) => p.id === open.id) ?? open : null });
  } finally {
    setList('server', { loading: false });
  }
  subscribeServerFeed(backend, key);
}

// ---------------------------------------------------------------------------------------------------------
// Posts, comments and votes on either list
// ---------------------------------------------------------------------------------------------------------

/** Applies a change to a post in its list and in the open post. */
function syncPost(key: FeedListKey, postId: number, change: (post: FeedPost) => FeedPost): void {
  const list = key === 'global' ? state.global : state.server;
  const open = list.openPost && list.openPost.id === postId ? change(list.openPost) : list.openPost;
  setList(key, { posts: list.posts.map((p) => (p.id === postId ? change(p) : p)), openPost: open });
}

/** Applies a change to a comment in the open post's list and in the reply target. */
function syncComment(key: FeedListKey, commentId: string, change: (comment: FeedComment) => FeedComment): void {
  const list = key === 'global' ? state.global : state.server;
  const target = list.replyTarget && String(list.replyTarget.id) === commentId ? change(list.replyTarget) : list.replyTarget;
  setList(key, { comments: list.comments.map((c) => (String(c.id) === commentId ? change(c) : c)), replyTarget: target });
}

export const syncFeedPost = (postId: number, change: (post: FeedPost) => FeedPost) => syncPost('global', postId, change);
export const syncServerFeedPost = (postId: number, change: (post: FeedPost) => FeedPost) => syncPost('server', postId, change);
export const syncFeedComment = (commentId: string, change: (c: FeedComment) => FeedComment) => syncComment('global', commentId, change);
export const syncServerFeedComment = (commentId: string, change: (c: FeedComment) => FeedComment) => syncComment('server', commentId, change);

async function loadComments(key: FeedListKey, postId: number): Promise<void> {
  const backend = client;
  if (!backend) return;
  setList(key, { commentsLoading: true });
  try {
    const { data, error } = await backend.rpc('get_post_comments_detailed', { p_post_id: postId });
    const list = key === 'global' ? state.global : state.server;
    if (error || !Array.isArray(data) || list.openPost?.id !== postId) return;
    setList(key, { comments: buildCommentTree((data as Record<string, unknown>[]).map(mapCommentRow)) });
  } catch (error) {
    console.error('[Feed] comments failed', error);
  } finally {
    setList(key, { commentsLoading: false });
  }
}

export async function openPost(key: FeedListKey, post: FeedPost | null): Promise<void> {
  setList(key, { openPost: post, comments: [], draft: '', replyTarget: null });
  if (post) await loadComments(key, post.id);
}

export const openFeedComments = (post: FeedPost | null) => openPost('global', post);
export const openServerFeedPost = (post: FeedPost | null) => openPost('server', post);

export function setCommentDraft(key: FeedListKey, draft: string): void {
  setList(key, { draft: draft.slice(0, COMMENT_MAX) });
}

export function setReplyTarget(key: FeedListKey, target: FeedComment | null): void {
  setList(key, { replyTarget: target });
}

export async function submitComment(key: FeedListKey): Promise<void> {
  const backend = client;
  const userId = state.userId;
  const list = key === 'global' ? state.global : state.server;
  const text = list.draft.trim();
  const post = list.openPost;
  if (!text || !post || !backend || !userId || list.commenting) return;
  const parent = list.replyTarget ? String(list.replyTarget.id) : null;
  setList(key, { commenting: true });
  try {
    const { data, error } = await backend
      .from('post_comments')
      .insert({ post_id: post.id, author_id: userId, content: serializeStoredCommentPayload(text, parent) })
      .select('*')
      .single();
    if (error) throw error;
    const me = getShellData().users[userId] ?? null;
    const profile = ownProfile();
    const stored: FeedComment = {
      ...mapCommentRow(data as Record<string, unknown>),
      content: text,
      parent_comment_id: parent,
      upvotes: 0,
      downvotes: 0,
      my_vote: null,
      author_username: profile.username ?? me?.username ?? 'unknown',
      author_display_name: profile.display_name ?? me?.display_name ?? null,
      author_avatar: profile.avatar_url ?? me?.avatar_url ?? null,
    };
    const current = key === 'global' ? state.global : state.server;
    if (current.openPost?.id === post.id && !current.comments.some((c) => String(c.id) === String(stored.id))) {
      setList(key, { comments: buildCommentTree([...current.comments, stored]) });
    }
    setList(key, { draft: '', replyTarget: null });
    syncPost(key, post.id, (p) => ({ ...p, comment_count: p.comment_count + 1 }));
  } catch (error) {
    showAlert('Error', errorText(error) || 'Failed to comment');
  } finally {
    setList(key, { commenting: false });
  }
}

export const submitFeedComment = () => submitComment('global');
export const submitServerPostComment = () => submitComment('server');

/** Writes a vote row as the arithmetic says; results are not examined (the next reload corrects). */
async function writeVote(table: 'post_votes' | 'post_comment_votes', column: 'post_id' | 'comment_id', itemId: number | string, userId: string, write: 'delete' | 'insert' | 'update', vote: VoteType): Promise<void> {
  const backend = client;
  if (!backend) return;
  try {
    if (write === 'delete') await backend.from(table).delete().eq(column, itemId).eq('user_id', userId);
    else if (write === 'insert') await backend.from(table).insert({ [column]: itemId, user_id: userId, vote_type: vote });
    else await backend.from(table).update({ vote_type: vote }).eq(column, itemId).eq('user_id', userId);
  } catch (error) {
    console.error('[Feed] vote write failed', error);
  }
}

export async function votePost(key: FeedListKey, postId: number, vote: VoteType): Promise<void> {
  const userId = state.userId;
  const list = key === 'global' ? state.global : state.server;
  const post = list.posts.find((p) => p.id === postId) ?? (list.openPost?.id === postId ? list.openPost : null);
  if (!userId || !post) return;
  const change = computeVoteChange(post.my_vote, vote);
  syncPost(key, postId, (p) => applyVoteChange(p, change));
  // The Backend keeps the post's counters from the vote rows.
  await writeVote('post_votes', 'post_id', postId, userId, change.write, vote);
}

export async function voteComment(key: FeedListKey, commentId: number | string, vote: VoteType): Promise<void> {
  const userId = state.userId;
  const list = key === 'global' ? state.global : state.server;
  const comment = list.comments.find((c) => String(c.id) === String(commentId));
  if (!userId || !comment) return;
  const change = computeVoteChange(comment.my_vote, vote);
  syncComment(key, String(commentId), (c) => applyVoteChange(c, change));
  await writeVote('post_comment_votes', 'comment_id', comment.id, userId, change.write, vote);
}

export const handleFeedVote = (postId: number, vote: VoteType) => votePost('global', postId, vote);
export const handleServerFeedVote = (postId: number, vote: VoteType) => votePost('server', postId, vote);
export const handleFeedCommentVote = (commentId: number | string, vote: VoteType) => voteComment('global', commentId, vote);
export const handleServerFeedCommentVote = (commentId: number | string, vote: VoteType) => voteComment('server', commentId, vote);

// ---------------------------------------------------------------------------------------------------------
// Following and joining from posts
// ---------------------------------------------------------------------------------------------------------

function markFollowed(authorId: string, followed: boolean): void {
  const change = (p: FeedPost) => (p.author_id === authorId ? { ...p, author_followed: followed } : p);
  for (const key of ['global', 'server'] as const) {
    const list = key === 'global' ? state.global : state.server;
    setList(key, { posts: list.posts.map(change), openPost: list.openPost ? change(list.openPost) : null });
  }
}

export async function followPostAuthor(post: FeedPost): Promise<void> {
  const backend = client;
  const userId = state.userId;
  if (post.is_own_post || post.author_id === userId || state.following.includes(post.author_id)) return;
  if (!backend || !userId) {
    showAlert('Sign in', 'You need to be signed in to follow profiles.');
    return;
  }
  set({ following: [...state.following, post.author_id] });
  markFollowed(post.author_id, true);
  try {
    const { error } = await backend.from('profile_follows').upsert({ follower_id: userId, followed_id: post.author_id }, { onConflict: 'follower_id,followed_id', ignoreDuplicates: true });
    if (error) throw error;
  } catch (error) {
    markFollowed(post.author_id, false);
    showAlert('Unable to follow', errorText(error));
  } finally {
    set({ following: state.following.filter((id) => id !== post.author_id) });
  }
}

/** Join (or withdraw) from a post's button; `onJoined` reloads the user's servers. */
export async function joinFromPost(post: FeedPost, onJoined: () => void): Promise<void> {
  const backend = client;
  if (!backend || post.server_id == null) return;
  const key = String(post.server_id);
  set({ joining: [...state.joining, key] });
  try {
    const result = await joinFromFeedPost({ client: backend, userId: state.userId, alert: showAlert }, post as FeedPost & { server_id: number });
    if (!result) return;
    const change = (p: FeedPost) => (String(p.server_id) === key ? { ...p, ...(result.flags as Partial<FeedPost>), server_can_leave: Boolean(result.flags.server_already_member ?? p.server_already_member) } : p);
    for (const listKey of ['global', 'server'] as const) {
      const list = listKey === 'global' ? state.global : state.server;
      setList(listKey, { posts: list.posts.map(change), openPost: list.openPost ? change(list.openPost) : null });
    }
    if (result.joined) onJoined();
  } finally {
    set({ joining: state.joining.filter((id) => id !== key) });
  }
}

// ---------------------------------------------------------------------------------------------------------
// Composer
// ---------------------------------------------------------------------------------------------------------

let ownProfileRecord: { username?: string | null; display_name?: string | null; avatar_url?: string | null } = {};
export function setFeedOwnProfile(profile: Record<string, unknown> | null): void {
  const t = (v: unknown) => (typeof v === 'string' ? v : null);
  ownProfileRecord = profile ? { username: t(profile.username), display_name: t(profile.display_name), avatar_url: t(profile.avatar_url) } : {};
}
const ownProfile = () => ownProfileRecord;

export function updateComposer(patch: Partial<Pick<ComposerState, 'title' | 'body' | 'flairId' | 'search'>>): void {
  const next = { ...patch };
  if (next.title != null) next.title = next.title.slice(0, POST_TITLE_MAX);
  if (next.body != null) next.body = next.body.slice(0, POST_BODY_MAX);
  setComposer(next);
}

export async function fetchServerFlairs(serverId: number | string): Promise<FeedFlair[]> {
  const backend = client;
  if (!backend) return [];
  const { data, error } = await backend.from('post_flairs').select('id, name, color').eq('server_id', Number(serverId)).order('name');
  const flairs = error || !Array.isArray(data) ? [] : (data as Array<Record<string, unknown>>).map((f) => ({ id: Number(f.id), name: String(f.name ?? ''), color: typeof f.color === 'string' ? f.color : null }));
  if (String(state.composer.destination?.id ?? '') === String(serverId)) setComposer({ flairs });
  return flairs;
}

export function chooseComposerDestination(server: ComposerServer | null): void {
  setComposer({ destination: server, flairId: '', flairs: [] });
  if (server) void fetchServerFlairs(server.id);
}

const escapeLike = (text: string) => text.replace(/[\\%_]/g, (c) => `\\${c}`);

let searchSeq = 0;
/** Public servers whose name or handle contains the text (a literal substring), newest first, at most 12. */
export async function searchComposerServers(text: string): Promise<void> {
  const backend = client;
  const seq = ++searchSeq;
  const q = text.trim();
  if (!backend || !q) {
    setComposer({ publicResults: [], searching: false });
    return;
  }
  setComposer({ searching: true });
  const value = quoteFilterValue(`%${escapeLike(q)}%`);
  const { data, error } = await backend
    .from('servers')
    .select('id, display_name, handle, icon_url, visibility')
    .eq('visibility', 'public')
    .or(`display_name.ilike.${value},handle.ilike.${value}`)
    .order('created_at', { ascending: false })
    .limit(12);
  if (seq !== searchSeq) return;
  const joined = new Set(getShellData().servers.map((s) => String(s.id)));
  const results = error || !Array.isArray(data) ? [] : (data as ComposerServer[]).filter((s) => !joined.has(String(s.id)));
  setComposer({ publicResults: results, searching: false });
}

export function resetComposer(destination: ComposerServer | null = null): void {
  set({ composer: { ...emptyComposer(), destination } });
  if (destination) void fetchServerFlairs(destination.id);
}

/**
 * Posts the composer's draft. Answers true when stored; `afterPost` receives the stored row (profile posts
 * go to the viewed profile's list) and whether the server feed should reload.
 */
export async function submitServerPost(afterPost?: (stored: Record<string, unknown>, serverId: string | null) => void): Promise<boolean> {
  const backend = client;
  const userId = state.userId;
  const composer = state.composer;
  const title = composer.title.trim();
  if (!backend || !userId || !title || composer.submitting) return false;
  const serverId = composer.destination ? composer.destination.id : null;
  setComposer({ submitting: true });
  try {
    const { data, error } = await backend
      .from('posts')
      .insert({ server_id: serverId == null ? null : Number(serverId), author_id: userId, title, content: composer.body.trim(), flair_id: flairForNewPost(serverId, composer.flairId, composer.flairs) })
      .select('id, title, content, created_at, upvotes, downvotes, server_id')
      .single();
    if (error) throw error;
    set({ composer: { ...emptyComposer(), destination: composer.destination, flairs: composer.flairs } });
    afterPost?.(data as Record<string, unknown>, serverId == null ? null : String(serverId));
    void fetchFeed().catch((e) => console.error('[Feed] load failed', e));
    if (serverId != null && state.server.serverId === String(serverId)) void fetchServerFeedPosts(serverId).catch((e) => console.error('[Feed] load failed', e));
    return true;
  } catch (error) {
    showAlert('Error', errorText(error) || 'Failed to post');
    return false;
  } finally {
    setComposer({ submitting: false });
  }
}

// ---------------------------------------------------------------------------------------------------------
// Realtime
// ---------------------------------------------------------------------------------------------------------

const globalChannels: RealtimeChannel[] = [];
const serverChannels: RealtimeChannel[] = [];

function removeAll(backend: SupabaseClient, channels: RealtimeChannel[]): void {
  for (const channel of channels.splice(0)) void backend.removeChannel(channel);
}

const onTable = (channel: RealtimeChannel, table: string, event: string, handler: (payload: { new?: Record<string, unknown> }) => void, filter?: string) =>
  channel.on('postgres_changes' as never, { event, schema: 'public', table, ...(filter ? { filter } : {}) } as never, handler as never);

/** The global feed's subscriptions, for the signed-in user; answers the stop function. */
export function subscribeGlobalFeed(backend: SupabaseClient, userId: string): () => void {
  removeAll(backend, globalChannels);
  const reload = () => reloadGlobalFeed();
  globalChannels.push(
    onTable(backend.channel(`feed:posts:${userId}`), 'posts', '*', reload).subscribe(),
    onTable(backend.channel(`feed:votes:${userId}`), 'post_votes', '*', reload).subscribe(),
    onTable(backend.channel(`feed:comments:${userId}`), 'post_comments', '*', () => {
      reload();
      const open = state.global.openPost;
      if (open) void loadComments('global', open.id);
    }).subscribe(),
  );
  return () => removeAll(backend, globalChannels);
}

function subscribeServerFeed(backend: SupabaseClient, serverId: string): void {
  removeAll(backend, serverChannels);
  const suffix = `${serverId}:${Date.now()}`;
  const reload = () => {
    if (state.server.serverId === serverId) void fetchServerFeedPostsQuiet(serverId);
  };
  serverChannels.push(
    onTable(backend.channel(`sf:posts:${suffix}`), 'posts', 'INSERT', (payload) => void prependServerPost(backend, serverId, payload.new ?? {}), `server_id=eq.${serverId}`).subscribe(),
    onTable(backend.channel(`sf:votes:${suffix}`), 'post_votes', '*', reload).subscribe(),
    onTable(backend.channel(`sf:comments:${suffix}`), 'post_comments', '*', () => {
      reload();
      const open = state.server.openPost;
      if (open) void loadComments('server', open.id);
    }).subscribe(),
  );
}

async function fetchServerFeedPostsQuiet(serverId: string): Promise<void> {
  const backend = client;
  if (!backend) return;
  const { data, error } = await backend.rpc('get_server_feed_posts', { p_server_id: Number(serverId), p_limit: SERVER_FEED_PAGE_LIMIT });
  if (error || !Array.isArray(data) || state.server.serverId !== serverId) return;
  const posts = (data as Record<string, unknown>[]).map((row) => ({ ...mapFeedPostRow(row), is_own_post: row.author_id === state.userId }));
  const open = state.server.openPost;
  setList('server', { posts, openPost: open ? posts.find((p) => p.id === open.id) ?? open : null });
}

/** A post inserted into the open server feed goes on top, with its author's public profile. */
async function prependServerPost(backend: SupabaseClient, serverId: string, row: Record<string, unknown>): Promise<void> {
  if (state.server.serverId !== serverId || String(row.server_id) !== serverId) return;
  const id = Number(row.id);
  if (!Number.isFinite(id) || state.server.posts.some((p) => p.id === id)) return;
  const { data: author } = await backend.from('user_profiles').select('auth_id, username, display_name, avatar_url').eq('auth_id', String(row.author_id ?? '')).maybeSingle();
  if (state.server.serverId !== serverId || state.server.posts.some((p) => p.id === id)) return;
  const a = (author ?? {}) as Record<string, unknown>;
  const post = {
    ...mapFeedPostRow({ ...row, flair_id: null, author_username: a.username, author_display_name: a.display_name, author_avatar: a.avatar_url, my_vote: null, comment_count: 0 }),
    is_own_post: row.author_id === state.userId,
  };
  setList('server', { posts: [post, ...state.server.posts] });
}

/** Ends the server feed's subscriptions (the feed runtime ends). */
export function stopServerFeed(): void {
  if (client) removeAll(client, serverChannels);
  set({ server: { ...emptyList(), serverId: null } });
}

onAccountScopeEnd(() => {
  if (client) {
    removeAll(client, globalChannels);
    removeAll(client, serverChannels);
  }
  configureFeed(null, null);
  ownProfileRecord = {};
});

/** Signs the feed in: loads the global feed and keeps it live. Answers the stop function. */
export function startFeedSession(backend: SupabaseClient, userId: string, sort?: string): () => void {
  configureFeed(backend, userId);
  if (sort && isFeedSort(sort)) set({ sort });
  void fetchFeed().catch((error) => console.error('[Feed] load failed', error));
  const stop = subscribeGlobalFeed(backend, userId);
  return () => {
    stop();
    removeAll(backend, serverChannels);
    configureFeed(null, null);
  };
}
