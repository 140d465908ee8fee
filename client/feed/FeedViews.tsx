// Feed screens: the global feed, a server's feed, a post with its comment thread, the post composer and the
// feed list panel.

import { useEffect, useState, type CSSProperties, type ReactNode } from 'react';
import { GLASS, THEME } from '../theme/tokens';
import { Avatar, EmptyText, SectionLabel, rowButtonStyle, textButtonStyle } from '../shell/panels/common';
import { useShellData } from '../shell/shellData';
import type { ShellPlace, UpdatePlace } from '../shell/useShellPlace';
import { FeedText } from './FeedText';
import {
  FEED_SORTS,
  POST_BODY_MAX,
  POST_TITLE_MAX,
  COMMENT_MAX,
  authorName,
  buildFeedSnippet,
  commentChildren,
  commentCountLabel,
  feedJoinButtonLabel,
  feedTimeAgo,
  flairChipStyle,
  matchesFeedSearch,
  postReasonLine,
  postSourceLabel,
  type FeedComment,
  type FeedPost,
  type VoteType,
} from './feedModel';
import {
  chooseComposerDestination,
  fetchServerFeedPosts,
  followPostAuthor,
  joinFromPost,
  openPost,
  resetComposer,
  searchComposerServers,
  setCommentDraft,
  setFeedQuery,
  setFeedSort,
  setReplyTarget,
  stopServerFeed,
  submitComment,
  submitServerPost,
  updateComposer,
  useFeedState,
  voteComment,
  votePost,
  type ComposerServer,
  type FeedListKey,
} from './feedService';

const card: CSSProperties = { background: GLASS.card, border: `1px solid ${GLASS.border}`, borderRadius: 12, padding: 14, color: THEME.text };
const muted: CSSProperties = { color: THEME.subtext, fontSize: 12 };
const input: CSSProperties = { width: '100%', boxSizing: 'border-box', padding: '8px 10px', borderRadius: 8, border: `1px solid ${GLASS.border}`, background: GLASS.input, color: THEME.text, fontFamily: 'inherit', fontSize: 14 };
const accentButton: CSSProperties = { ...textButtonStyle, background: THEME.accent, color: THEME.appBackground, padding: '6px 12px' };

function VoteBar({ item, onVote, label }: { item: { upvotes: number; downvotes: number; my_vote: VoteType | null }; onVote: (v: VoteType) => void; label: string }) {
  const arrow = (v: VoteType, glyph: string, name: string) => (
    <button
      type="button"
      aria-label={`${name} ${label}`}
      aria-pressed={item.my_vote === v}
      onClick={(e) => {
        e.stopPropagation();
        onVote(v);
      }}
      style={{ ...textButtonStyle, padding: '2px 6px', color: item.my_vote === v ? THEME.accent : THEME.subtext }}
    >
      {glyph}
    </button>
  );
  return (
    <span style={{ display: 'inline-flex', alignItems: 'center', gap: 2 }}>
      {arrow('up', '▲', 'Upvote')}
      <span data-score style={{ minWidth: 18, textAlign: 'center', fontWeight: 700, fontSize: 13 }}>{item.upvotes - item.downvotes}</span>
      {arrow('down', '▼', 'Downvote')}
    </span>
  );
}

function FlairChip({ post }: { post: Pick<FeedPost, 'flair_name' | 'flair_color'> }) {
  const chip = flairChipStyle(post);
  if (!chip) return null;
  return (
    <span data-flair style={{ fontSize: 11, fontWeight: 700, borderRadius: 999, padding: '2px 8px', color: chip.color ?? THEME.text, background: chip.background ?? GLASS.tint, border: `1px solid ${chip.color ?? GLASS.border}` }}>
      {chip.name}
    </span>
  );
}

// ---------------------------------------------------------------------------------------------------------
// Global feed
// ---------------------------------------------------------------------------------------------------------

function PostCard({ post, onOpen, onJoined }: { post: FeedPost; onOpen: () => void; onJoined: () => void }) {
  const { joining, following } = useFeedState();
  const isJoining = post.server_id != null && joining.includes(String(post.server_id));
  const showJoin = post.server_id != null && (post.can_join_server || post.server_pending_join_request || post.server_can_leave);
  const showFollow = post.server_id == null && !post.is_own_post;
  return (
    <article data-post-card={post.id} style={{ ...card, cursor: 'pointer' }} onClick={onOpen}>
      <div style={{ display: 'flex', alignItems: 'center', gap: 6, ...muted }}>
        <span style={{ fontWeight: 700, color: THEME.text }}>{postSourceLabel(post)}</span>
        <span>·</span>
        <span>{feedTimeAgo(post.created_at)}</span>
        <FlairChip post={post} />
        <span style={{ flex: 1 }} />
        {showJoin ? (
          <button
            type="button"
            data-post-join
            disabled={isJoining || (post.server_already_member && post.server_can_leave)}
            onClick={(e) => {
              e.stopPropagation();
              void joinFromPost(post, onJoined);
            }}
            style={textButtonStyle}
          >
            {feedJoinButtonLabel(post, isJoining)}
          </button>
        ) : null}
        {showFollow ? (
          <button
            type="button"
            disabled={post.author_followed || following.includes(post.author_id)}
            onClick={(e) => {
              e.stopPropagation();
              void followPostAuthor(post);
            }}
            style={textButtonStyle}
          >
            {post.author_followed ? 'Following' : 'Follow'}
          </button>
        ) : null}
      </div>
      <div style={{ ...muted, marginTop: 2 }}>{postReasonLine(post)}</div>
      <h3 style={{ margin: '8px 0 4px', fontSize: 16, color: THEME.headerText }}>{post.title}</h3>
      {post.content ? (
        <div data-post-snippet style={{ color: THEME.text, fontSize: 14, display: '-webkit-box', WebkitLineClamp: 3, WebkitBoxOrient: 'vertical', overflow: 'hidden' }}>
          {buildFeedSnippet(post.content, 220)}
        </div>
      ) : null}
      <div style={{ display: 'flex', alignItems: 'center', gap: 12, marginTop: 8, ...muted }}>
        <VoteBar item={post} label="post" onVote={(v) => void votePost('global', post.id, v)} />
        <span data-comment-count>💬 {post.comment_count}</span>
      </div>
    </article>
  );
}

/** `showSearch`: the view's own search field, where no feed header carries one (narrow layouts). */
export function GlobalFeedView({ place, updatePlace, onJoined, showSearch = false }: { place: ShellPlace; updatePlace: UpdatePlace; onJoined: () => void; showSearch?: boolean }) {
  const { global, query, sort } = useFeedState();
  // Opening the feed and changing the persisted sort both reload it.
  useEffect(() => setFeedSort(place.feedSort), [place.feedSort]);
  if (global.openPost) {
    return <PostView listKey="global" onBack={() => void openPost('global', null)} onJoined={onJoined} />;
  }
  const shown = global.posts.filter((p) => matchesFeedSearch(p, query));
  return (
    <section data-main-view="global-feed" aria-label="Global Feed" style={{ height: '100%', overflowY: 'auto', padding: 16, boxSizing: 'border-box', display: 'flex', flexDirection: 'column', gap: 10 }}>
      {showSearch ? <input type="search" aria-label="Search posts" placeholder="Search posts..." value={query} onChange={(e) => setFeedQuery(e.target.value)} style={input} /> : null}
      <SortChips sort={sort} onSort={(s) => updatePlace({ feedSort: s })} />
      {shown.length === 0 && !global.loading ? (
        <EmptyText sub="Posts from servers you have joined will appear here.">
          Nothing yet
          <div style={{ marginTop: 8 }}>
            <button type="button" style={textButtonStyle} onClick={() => updatePlace({ mainContentView: 'create-server' })}>Create a Server</button>
          </div>
        </EmptyText>
      ) : (
        shown.map((post) => <PostCard key={post.id} post={post} onJoined={onJoined} onOpen={() => void openPost('global', post)} />)
      )}
    </section>
  );
}

function SortChips({ sort, onSort }: { sort: string; onSort: (s: string) => void }) {
  return (
    <div role="tablist" aria-label="Sort posts" style={{ display: 'flex', flexWrap: 'wrap', gap: 6 }}>
      {FEED_SORTS.map((s) => (
        <button
          key={s.key}
          type="button"
          role="tab"
          aria-selected={sort === s.key}
          onClick={() => onSort(s.key)}
          style={{ ...textButtonStyle, borderRadius: 999, border: `1px solid ${sort === s.key ? THEME.accent : GLASS.border}`, background: sort === s.key ? THEME.accentDim : 'transparent', color: sort === s.key ? THEME.headerText : THEME.subtext }}
        >
          {s.label}
        </button>
      ))}
    </div>
  );
}

// ---------------------------------------------------------------------------------------------------------
// Server feed
// ---------------------------------------------------------------------------------------------------------

export function ServerFeedView({
  serverId,
  serverName,
  serverHandle,
  previewing,
  joinLabel,
  onJoin,
  updatePlace,
  onJoined,
}: {
  serverId: string | number | null;
  serverName: string;
  serverHandle?: string | null;
  previewing: boolean;
  joinLabel: string;
  onJoin: () => void;
  updatePlace: UpdatePlace;
  onJoined: () => void;
}) {
  const { server } = useFeedState();
  useEffect(() => {
    if (serverId == null) return;
    void fetchServerFeedPosts(serverId).catch((error) => console.error('[Feed] server feed failed', error));
  }, [serverId]);
  useEffect(() => () => stopServerFeed(), []);
  if (server.openPost) return <PostView listKey="server" onBack={() => void openPost('server', null)} onJoined={onJoined} />;
  const createPost = () => updatePlace({ mainContentView: 'create-post' });
  return (
    <section data-main-view="server-feed" aria-label="Feed" style={{ height: '100%', overflowY: 'auto', padding: 16, boxSizing: 'border-box', display: 'flex', flexDirection: 'column', gap: 10 }}>
      <div style={{ display: 'flex', alignItems: 'center', gap: 8 }}>
        <button type="button" style={textButtonStyle} onClick={() => updatePlace({ serverFeedView: false, mainContentView: 'default' })}>Back to server</button>
        <span style={{ flex: 1 }} />
        {!previewing ? <button type="button" style={accentButton} onClick={createPost}>Create Post</button> : null}
      </div>
      <div>
        <div style={{ fontWeight: 800, fontSize: 18, color: THEME.headerText }}>{serverName}</div>
        {serverHandle ? <div style={muted}>h/{serverHandle}</div> : null}
      </div>
      {previewing ? (
        <div style={{ ...card, display: 'flex', alignItems: 'center', gap: 10 }}>
          <span style={{ flex: 1 }}>You are currently previewing this server. Join it now to start talking!</span>
          <button type="button" style={accentButton} onClick={onJoin}>{joinLabel}</button>
        </div>
      ) : null}
      {server.posts.length === 0 && !server.loading ? (
        <EmptyText sub="Be the first to post something!">
          No posts yet
          {!previewing ? (
            <div style={{ marginTop: 8 }}>
              <button type="button" style={textButtonStyle} onClick={createPost}>Create First Post</button>
            </div>
          ) : null}
        </EmptyText>
      ) : (
        server.posts.map((post) => (
          <article key={post.id} data-post-card={post.id} style={{ ...card, cursor: 'pointer' }} onClick={() => void openPost('server', post)}>
            <div style={{ display: 'flex', alignItems: 'center', gap: 6, ...muted }}>
              <Avatar url={post.author_avatar} name={authorName(post)} size={20} />
              <span style={{ fontWeight: 700, color: THEME.text }}>{authorName(post)}</span>
              <span>·</span>
              <span>{feedTimeAgo(post.created_at)}</span>
              <FlairChip post={post} />
            </div>
            <h3 style={{ margin: '8px 0 4px', fontSize: 16, color: THEME.headerText }}>{post.title}</h3>
            {post.content ? <div data-post-snippet style={{ fontSize: 14 }}>{buildFeedSnippet(post.content, 220)}</div> : null}
            <div style={{ display: 'flex', alignItems: 'center', gap: 12, marginTop: 8, ...muted }}>
              <VoteBar item={post} label="post" onVote={(v) => void votePost('server', post.id, v)} />
              <span data-comment-count>💬 {post.comment_count}</span>
            </div>
          </article>
        ))
      )}
    </section>
  );
}

// ---------------------------------------------------------------------------------------------------------
// Post view and comment thread
// ---------------------------------------------------------------------------------------------------------

function PostView({ listKey, onBack }: { listKey: FeedListKey; onBack: () => void; onJoined: () => void }) {
  const feed = useFeedState();
  const list = listKey === 'global' ? feed.global : feed.server;
  const post = list.openPost;
  if (!post) return null;
  return (
    <section data-main-view="feed-post" aria-label="Post" style={{ height: '100%', overflowY: 'auto', padding: 16, boxSizing: 'border-box', display: 'flex', flexDirection: 'column', gap: 10 }}>
      <div>
        <button type="button" aria-label="Back to feed" style={textButtonStyle} onClick={onBack}>← Back</button>
      </div>
      <article data-open-post={post.id} style={card}>
        <div style={{ display: 'flex', alignItems: 'center', gap: 6, ...muted }}>
          <Avatar url={post.author_avatar} name={authorName(post)} size={24} />
          <span style={{ fontWeight: 700, color: THEME.text }}>{authorName(post)}</span>
          <span>·</span>
          <span>{feedTimeAgo(post.created_at)}</span>
          <FlairChip post={post} />
        </div>
        <h2 style={{ margin: '10px 0 6px', fontSize: 20, color: THEME.headerText }}>{post.title}</h2>
        {post.content ? <FeedText text={post.content} style={{ fontSize: 14 }} /> : null}
        <div style={{ display: 'flex', alignItems: 'center', gap: 12, marginTop: 10, ...muted }}>
          <VoteBar item={post} label="post" onVote={(v) => void votePost(listKey, post.id, v)} />
          <span data-comment-count>{commentCountLabel(post.comment_count)}</span>
        </div>
      </article>
      <SectionLabel>Comments</SectionLabel>
      {list.commentsLoading ? <div style={muted}>Loading...</div> : null}
      {list.comments.length === 0 && !list.commentsLoading ? (
        <EmptyText>No comments yet. Start the conversation!</EmptyText>
      ) : (
        <CommentLevel listKey={listKey} comments={list.comments} parentId={null} depth={0} />
      )}
      <CommentInput listKey={listKey} />
    </section>
  );
}

function CommentLevel({ listKey, comments, parentId, depth }: { listKey: FeedListKey; comments: FeedComment[]; parentId: string | null; depth: number }): ReactNode {
  const level = commentChildren(comments, parentId);
  if (level.length === 0) return null;
  return (
    <div role="list" style={{ display: 'flex', flexDirection: 'column', gap: 6, marginLeft: depth > 0 ? 18 : 0, borderLeft: depth > 0 ? `2px solid ${GLASS.divider}` : 'none', paddingLeft: depth > 0 ? 10 : 0 }}>
      {level.map((comment) => (
        <div role="listitem" key={String(comment.id)} data-comment={String(comment.id)} data-depth={depth}>
          <div style={{ display: 'flex', alignItems: 'center', gap: 6, ...muted }}>
            <Avatar url={comment.author_avatar} name={authorName(comment)} size={20} />
            <span style={{ fontWeight: 700, color: THEME.text }}>{authorName(comment)}</span>
            <span>·</span>
            <span>{feedTimeAgo(comment.created_at)}</span>
          </div>
          <FeedText text={comment.content} style={{ fontSize: 14, margin: '4px 0' }} />
          <div style={{ display: 'flex', alignItems: 'center', gap: 8, ...muted }}>
            <VoteBar item={comment} label="comment" onVote={(v) => void voteComment(listKey, comment.id, v)} />
            <button type="button" style={textButtonStyle} onClick={() => setReplyTarget(listKey, comment)}>
              {comment.reply_count > 0 ? `Reply (${comment.reply_count})` : 'Reply'}
            </button>
          </div>
          <CommentLevel listKey={listKey} comments={comments} parentId={String(comment.id)} depth={depth + 1} />
        </div>
      ))}
    </div>
  );
}

function CommentInput({ listKey }: { listKey: FeedListKey }) {
  const feed = useFeedState();
  const list = listKey === 'global' ? feed.global : feed.server;
  const blank = list.draft.trim() === '';
  return (
    <div style={{ display: 'flex', flexDirection: 'column', gap: 6, position: 'sticky', bottom: 0, paddingTop: 6 }}>
      {list.replyTarget ? (
        <div data-reply-banner style={{ ...muted, display: 'flex', alignItems: 'center', gap: 6 }}>
          <span>Replying to {authorName(list.replyTarget)}</span>
          <button type="button" aria-label="Cancel reply" style={textButtonStyle} onClick={() => setReplyTarget(listKey, null)}>×</button>
        </div>
      ) : null}
      <div style={{ display: 'flex', gap: 6 }}>
        <textarea
          aria-label="Write a comment"
          placeholder="Write a comment..."
          maxLength={COMMENT_MAX}
          rows={1}
          value={list.draft}
          onChange={(e) => setCommentDraft(listKey, e.target.value)}
          onKeyDown={(e) => {
            if (e.key === 'Enter' && !e.shiftKey) {
              e.preventDefault();
              void submitComment(listKey);
            }
          }}
          style={{ ...input, resize: 'none' }}
        />
        <button type="button" disabled={blank || list.commenting} style={{ ...accentButton, opacity: blank || list.commenting ? 0.5 : 1 }} onClick={() => void submitComment(listKey)}>
          {list.commenting ? '...' : 'Send'}
        </button>
      </div>
    </div>
  );
}

// ---------------------------------------------------------------------------------------------------------
// Post composer
// ---------------------------------------------------------------------------------------------------------

const serverLabel = (s: ComposerServer) => s.display_name || s.name || s.handle || 'Server';

export function CreatePostView({ place, updatePlace, onPosted }: { place: ShellPlace; updatePlace: UpdatePlace; onPosted: (stored: Record<string, unknown>, serverId: string | null) => void }) {
  const { composer } = useFeedState();
  const { servers } = useShellData();
  const [picking, setPicking] = useState(false);
  // Opened from a server: that server is the destination; from the feed: the profile.
  useEffect(() => {
    const selected = place.mode === 'servers' && place.selectedServerId != null ? servers.find((s) => String(s.id) === String(place.selectedServerId)) ?? null : null;
    resetComposer(selected ? { id: selected.id, display_name: selected.display_name, name: selected.name, visibility: (selected as { visibility?: string | null }).visibility ?? null } : null);
    // Once per opening.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);
  const search = composer.search.trim().toLowerCase();
  const mine = servers.filter((s) => !search || [s.display_name ?? '', (s as { handle?: string | null }).handle ?? ''].some((v) => v.toLowerCase().includes(search)));
  const dest = composer.destination;
  const member = dest ? servers.some((s) => String(s.id) === String(dest.id)) : false;
  const priv = dest?.visibility === 'private';
  const destinationHint = !dest
    ? 'Visible on your profile and in the global feed'
    : member
      ? `Joined · ${priv ? 'Private' : 'Public'}`
      : priv
        ? 'Private community'
        : 'Public community';
  return (
    <section data-main-view="create-post" aria-label="Create Post" style={{ height: '100%', overflowY: 'auto', padding: 16, boxSizing: 'border-box', display: 'flex', flexDirection: 'column', gap: 10, color: THEME.text }}>
      <div style={card}>
        <button type="button" data-post-destination aria-expanded={picking} onClick={() => setPicking((v) => !v)} style={{ ...rowButtonStyle(false), margin: 0, width: '100%' }}>
          <span style={{ fontWeight: 700 }}>{dest ? serverLabel(dest) : 'My Profile'}</span>
          <span style={{ ...muted, marginLeft: 'auto' }}>{destinationHint}</span>
        </button>
        {picking ? (
          <div style={{ marginTop: 8 }}>
            <input
              type="search"
              aria-label="Search destinations"
              placeholder="Search public servers or your communities..."
              value={composer.search}
              onChange={(e) => {
                updateComposer({ search: e.target.value });
                void searchComposerServers(e.target.value);
              }}
              style={input}
            />
            <button type="button" style={rowButtonStyle(!dest)} onClick={() => { chooseComposerDestination(null); setPicking(false); }}>My Profile</button>
            <SectionLabel>YOUR COMMUNITIES</SectionLabel>
            {mine.map((s) => (
              <button key={String(s.id)} type="button" style={rowButtonStyle(String(dest?.id) === String(s.id))} onClick={() => { chooseComposerDestination({ id: s.id, display_name: s.display_name, name: s.name, visibility: (s as { visibility?: string | null }).visibility ?? null }); setPicking(false); }}>
                {s.display_name || s.name}
              </button>
            ))}
            <SectionLabel>PUBLIC SERVERS</SectionLabel>
            {composer.searching ? <div style={muted}>Searching...</div> : composer.search.trim() && composer.publicResults.length === 0 ? <div style={muted}>No public servers found.</div> : null}
            {composer.publicResults.map((s) => (
              <button key={String(s.id)} type="button" style={rowButtonStyle(String(dest?.id) === String(s.id))} onClick={() => { chooseComposerDestination(s); setPicking(false); }}>
                {serverLabel(s)}
              </button>
            ))}
          </div>
        ) : null}
      </div>
      <label style={{ display: 'flex', flexDirection: 'column', gap: 4 }}>
        <span style={{ ...muted, fontWeight: 800 }}>TITLE *</span>
        <input aria-label="Title" placeholder="Give your post a title..." maxLength={POST_TITLE_MAX} value={composer.title} onChange={(e) => updateComposer({ title: e.target.value })} style={input} />
      </label>
      <label style={{ display: 'flex', flexDirection: 'column', gap: 4 }}>
        <span style={{ ...muted, fontWeight: 800 }}>BODY (optional)</span>
        <textarea aria-label="Body" placeholder="Add more details..." maxLength={POST_BODY_MAX} rows={6} value={composer.body} onChange={(e) => updateComposer({ body: e.target.value })} style={{ ...input, resize: 'vertical' }} />
      </label>
      {dest ? (
        <label style={{ display: 'flex', flexDirection: 'column', gap: 4 }}>
          <span style={{ ...muted, fontWeight: 800 }}>FLAIR</span>
          <select aria-label="Flair" value={composer.flairId} onChange={(e) => updateComposer({ flairId: e.target.value })} style={input}>
            <option value="">None</option>
            {composer.flairs.map((f) => (
              <option key={f.id} value={String(f.id)}>{f.name}</option>
            ))}
          </select>
        </label>
      ) : null}
      <div>
        <PostButton
          onPosted={(stored, serverId) => {
            onPosted(stored, serverId);
            updatePlace(serverId != null && place.mode === 'servers' ? { mainContentView: 'default', serverFeedView: true } : { mainContentView: 'default' });
          }}
        />
      </div>
    </section>
  );
}

/** The composer's post button (also in the create-post header). */
export function PostButton({ onPosted, compact }: { onPosted: (stored: Record<string, unknown>, serverId: string | null) => void; compact?: boolean }) {
  const { composer } = useFeedState();
  const disabled = composer.title.trim() === '' || composer.submitting;
  return (
    <button
      type="button"
      data-post-submit={compact ? 'header' : 'form'}
      disabled={disabled}
      style={{ ...accentButton, opacity: disabled ? 0.5 : 1 }}
      onClick={() => void submitServerPost(onPosted)}
    >
      {composer.submitting ? (compact ? '…' : '...') : 'Post'}
    </button>
  );
}

// ---------------------------------------------------------------------------------------------------------
// List panel
// ---------------------------------------------------------------------------------------------------------

export function FeedListPanel({ place, updatePlace }: { place: ShellPlace; updatePlace: UpdatePlace }) {
  const { sort } = useFeedState();
  return (
    <nav aria-label="Feed" data-list-panel="feed" style={{ display: 'flex', flexDirection: 'column', height: '100%', paddingTop: 6 }}>
      <button type="button" style={rowButtonStyle(place.mainContentView === 'default')} onClick={() => updatePlace({ mainContentView: 'default' })}>
        Global Feed
      </button>
      <button type="button" style={rowButtonStyle(place.mainContentView === 'create-post')} onClick={() => updatePlace({ mainContentView: 'create-post' })}>
        + Create Post
      </button>
      {FEED_SORTS.map((s) => (
        <button key={s.key} type="button" aria-pressed={sort === s.key} style={rowButtonStyle(sort === s.key)} onClick={() => updatePlace({ feedSort: s.key, mainContentView: 'default' })}>
          {s.label}
        </button>
      ))}
    </nav>
  );
}
