// The standalone server feed (route /server-feed, parameters serverId and serverName): the server's newest
// 60 posts (content only), votes, live inserts, and flat comments stored as plain text.

import { useCallback, useEffect, useState, type CSSProperties } from 'react';
import type { RealtimeChannel, SupabaseClient } from '@supabase/supabase-js';
import { loadBackend } from '../backend/loadBackend';
import { showAlert } from '../runtime/dialogs';
import { useRouteParams } from '../runtime/navigation';
import { useShellUser } from '../runtime/shellUser';
import { GLASS, THEME } from '../theme/tokens';
import { FeedText } from './FeedText';
import { SERVER_FEED_PAGE_LIMIT, COMMENT_MAX, POST_BODY_MAX, applyVoteChange, computeVoteChange, feedTimeAgo, parseStoredCommentPayload, type VoteType } from './feedModel';

interface SimplePost {
  id: number;
  author_id: string;
  author: string;
  content: string;
  created_at: string;
  upvotes: number;
  downvotes: number;
  my_vote: VoteType | null;
  comment_count: number;
}

interface SimpleComment {
  id: number;
  author: string;
  text: string;
  created_at: string;
}

type Row = Record<string, unknown>;
const box: CSSProperties = { background: GLASS.card, border: `1px solid ${GLASS.border}`, borderRadius: 12, padding: 12, color: THEME.text };
const field: CSSProperties = { width: '100%', boxSizing: 'border-box', padding: 8, borderRadius: 8, border: `1px solid ${GLASS.border}`, background: GLASS.input, color: THEME.text, fontFamily: 'inherit' };
const button: CSSProperties = { border: 'none', borderRadius: 8, padding: '6px 12px', background: THEME.accent, color: THEME.appBackground, fontWeight: 700, cursor: 'pointer' };
const errorText = (error: unknown) => (error && typeof error === 'object' && 'message' in error ? String((error as { message: unknown }).message || '') : '');

async function authorNames(client: SupabaseClient, ids: string[]): Promise<Map<string, string>> {
  if (ids.length === 0) return new Map();
  const { data } = await client.from('user_profiles').select('auth_id, username, display_name').in('auth_id', [...new Set(ids)]);
  return new Map(((data ?? []) as Row[]).map((u) => [String(u.auth_id), String(u.display_name || u.username || 'unknown')]));
}

export function StandaloneServerFeedScreen() {
  const params = useRouteParams();
  const serverId = Number(params.serverId);
  const { currentUser } = useShellUser();
  const userId = currentUser?.id ?? null;
  const [client, setClient] = useState<SupabaseClient | null>(null);
  const [posts, setPosts] = useState<SimplePost[]>([]);
  const [draft, setDraft] = useState('');
  const [open, setOpen] = useState<SimplePost | null>(null);
  const [comments, setComments] = useState<SimpleComment[]>([]);
  const [comment, setComment] = useState('');
  const [busy, setBusy] = useState(false);

  useEffect(() => void loadBackend().then(setClient), []);

  const load = useCallback(async () => {
    if (!client || !userId || !Number.isFinite(serverId)) return;
    const { data, error } = await client.from('posts').select('id, server_id, author_id, content, upvotes, downvotes, created_at, comment_count').eq('server_id', serverId).order('created_at', { ascending: false }).limit(SERVER_FEED_PAGE_LIMIT);
    if (error || !Array.isArray(data)) return;
    const rows = data as Row[];
    const ids = rows.map((r) => Number(r.id));
    const [names, votes] = await Promise.all([
      authorNames(client, rows.map((r) => String(r.author_id))),
      ids.length ? client.from('post_votes').select('post_id, vote_type').eq('user_id', userId).in('post_id', ids) : Promise.resolve({ data: [] as Row[] }),
    ]);
    const mine = new Map(((votes.data ?? []) as Row[]).map((v) => [Number(v.post_id), v.vote_type === 'up' || v.vote_type === 'down' ? (v.vote_type as VoteType) : null]));
    setPosts(rows.map((r) => ({
      id: Number(r.id),
      author_id: String(r.author_id),
      author: names.get(String(r.author_id)) ?? 'unknown',
      content: typeof r.content === 'string' ? r.content : '',
      created_at: String(r.created_at ?? ''),
      upvotes: Number(r.upvotes) || 0,
      downvotes: Number(r.downvotes) || 0,
      my_vote: mine.get(Number(r.id)) ?? null,
      comment_count: Number(r.comment_count) || 0,
    })));
  }, [client, userId, serverId]);

  useEffect(() => {
    if (!client || !userId || !Number.isFinite(serverId)) return;
    void load();
    const suffix = `${serverId}:${Date.now()}`;
    const channels: RealtimeChannel[] = [
      client.channel(`posts:server:${suffix}`).on('postgres_changes' as never, { event: 'INSERT', schema: 'public', table: 'posts', filter: `server_id=eq.${serverId}` } as never, () => void load()).subscribe(),
      client.channel(`post_votes:server:${suffix}`).on('postgres_changes' as never, { event: '*', schema: 'public', table: 'post_votes' } as never, () => void load()).subscribe(),
    ];
    return () => {
      for (const channel of channels) void client.removeChannel(channel);
    };
  }, [client, userId, serverId, load]);

  const vote = async (post: SimplePost, pressed: VoteType) => {
    if (!client || !userId) return;
    const change = computeVoteChange(post.my_vote, pressed);
    setPosts((list) => list.map((p) => (p.id === post.id ? applyVoteChange(p, change) : p)));
    if (change.write === 'delete') await client.from('post_votes').delete().eq('post_id', post.id).eq('user_id', userId);
    else if (change.write === 'insert') await client.from('post_votes').insert({ post_id: post.id, user_id: userId, vote_type: pressed });
    else await client.from('post_votes').update({ vote_type: pressed }).eq('post_id', post.id).eq('user_id', userId);
  };

  const openComments = async (post: SimplePost) => {
    setOpen(post);
    setComments([]);
    if (!client) return;
    const { data } = await client.from('post_comments').select('id, post_id, author_id, content, created_at').eq('post_id', post.id).order('created_at', { ascending: true });
    const rows = (data ?? []) as Row[];
    const names = await authorNames(client, rows.map((r) => String(r.author_id)));
    setComments(rows.map((r) => ({ id: Number(r.id), author: names.get(String(r.author_id)) ?? 'unknown', text: parseStoredCommentPayload(r.content).text, created_at: String(r.created_at ?? '') })));
  };

  const submitPost = async () => {
    const text = draft.trim();
    if (!client || !userId || !text || busy) return;
    setBusy(true);
    const { error } = await client.from('posts').insert({ server_id: serverId, author_id: userId, content: text });
    setBusy(false);
    if (error) return showAlert('Error', errorText(error) || 'Failed to post');
    setDraft('');
    void load();
  };

  const submitComment = async () => {
    const text = comment.trim();
    if (!client || !userId || !open || !text || busy) return;
    setBusy(true);
    const { error } = await client.from('post_comments').insert({ post_id: open.id, author_id: userId, content: text });
    setBusy(false);
    if (error) return showAlert('Error', errorText(error) || 'Failed to comment');
    setComment('');
    void openComments(open);
  };

  return (
    <main data-standalone-server-feed style={{ height: '100%', overflowY: 'auto', padding: 16, boxSizing: 'border-box', display: 'flex', flexDirection: 'column', gap: 10, color: THEME.text, background: THEME.appBackground }}>
      <h1 style={{ margin: 0, fontSize: 20, color: THEME.headerText }}>{params.serverName || 'Feed'}</h1>
      <div style={{ display: 'flex', gap: 6 }}>
        <textarea aria-label="New post" maxLength={POST_BODY_MAX} rows={2} value={draft} onChange={(e) => setDraft(e.target.value)} style={field} />
        <button type="button" style={button} disabled={!draft.trim() || busy} onClick={() => void submitPost()}>Post</button>
      </div>
      {posts.map((post) => (
        <article key={post.id} data-post-card={post.id} style={box}>
          <div style={{ fontSize: 12, color: THEME.subtext }}>{post.author} · {feedTimeAgo(post.created_at)}</div>
          <FeedText text={post.content} style={{ margin: '6px 0' }} />
          <div style={{ display: 'flex', alignItems: 'center', gap: 8, fontSize: 13 }}>
            <button type="button" aria-label="Upvote post" aria-pressed={post.my_vote === 'up'} onClick={() => void vote(post, 'up')} style={{ ...button, background: 'transparent', color: post.my_vote === 'up' ? THEME.accent : THEME.subtext }}>▲</button>
            <span data-score>{post.upvotes - post.downvotes}</span>
            <button type="button" aria-label="Downvote post" aria-pressed={post.my_vote === 'down'} onClick={() => void vote(post, 'down')} style={{ ...button, background: 'transparent', color: post.my_vote === 'down' ? THEME.accent : THEME.subtext }}>▼</button>
            <button type="button" onClick={() => void openComments(post)} style={{ ...button, background: 'transparent', color: THEME.accent }}>💬 {post.comment_count}</button>
          </div>
          {open?.id === post.id ? (
            <div style={{ marginTop: 8, display: 'flex', flexDirection: 'column', gap: 6 }}>
              {comments.map((c) => (
                <div key={c.id} data-comment={c.id}>
                  <div style={{ fontSize: 12, color: THEME.subtext }}>{c.author} · {feedTimeAgo(c.created_at)}</div>
                  <FeedText text={c.text} />
                </div>
              ))}
              <div style={{ display: 'flex', gap: 6 }}>
                <input aria-label="Write a comment" placeholder="Write a comment..." maxLength={COMMENT_MAX} value={comment} onChange={(e) => setComment(e.target.value)} style={field} />
                <button type="button" style={button} disabled={!comment.trim() || busy} onClick={() => void submitComment()}>Send</button>
              </div>
            </div>
          ) : null}
        </article>
      ))}
    </main>
  );
}
