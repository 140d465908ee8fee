// The selected channel's message list: join divider, search filter, grouping by sender within five minutes,
// time labels, skeleton rows while loading, empty states, stick-to-bottom with the jump button, older pages
// near the top; rows with their hover bar, context menu, touch sheet, reactions, the edit dialog and the
// thread panel.

import { useEffect, useMemo, useRef, useState, type CSSProperties, type ReactNode } from 'react';
import { GLASS, THEME } from '../theme/tokens';
import { Avatar } from '../shell/panels/common';
import { useLayoutEdit } from '../shell/LayoutEditContext';
import { badgeText } from '../shell/shellData';
import { openUserActionMenu } from '../people/UserActionMenu';
import { useReporting } from '../people/reporting';
import { displayNameOf } from '../people/friendsModel';
import { useServerNickname, watchServerNicknames } from '../people/profile/nicknames';
import {
  buildChannelDisplayMessages,
  filterDisplayItems,
  formatMessageTimestamp,
  formatShortTime,
  getLocalSendStatus,
  getMessageAttachments,
  getMessageContent,
  getMessageSenderId,
  isChannelJoinDivider,
  isEditedMessage,
  joinDividerText,
  showsMessageHeader,
  type DisplayItem,
  type MessageRecord,
} from '../messages/messageModel';
import {
  getMessagingState,
  jumpToBottom,
  reportScrollPosition,
  setMessagingState,
  useMessagingState,
  type ContextMenuState,
  type MessagingState,
} from '../messages/messageStore';
import { loadOlderChannelMessages } from '../messages/channelMessaging';
import {
  commentOnChannelThread,
  canEditInContext,
  contextFor,
  handleDeleteMessage,
  openEditModalForContext,
  reactToChannelMessage,
  retryChannelMessage,
  submitMessageEdit,
} from '../messages/messageActions';
import { MessageText } from './MessageText';
import { AttachmentChips } from './AttachmentChips';
import { EmotePickerDialog } from '../emotes/EmotePickerDialog';
import { isEmoteId, sevenTvEmoteUrl } from '../emotes/sevenTv';
import { useRotatingEmote } from '../emotes/rotatingEmote';
import { handleCommentInputKeyPress } from '../messages/composerDraft';
import { VirtualMessageList, type ListScrollPosition } from './VirtualMessageList';

export const topHistoryLoadThreshold = 160;
const LIST_PADDING = { top: 12, bottom: 12 };

/** The list key of a display item: the divider's id, else the record's stable key. */
export function displayItemKey(item: DisplayItem): string {
  return isChannelJoinDivider(item) ? item.id : (item.ui_key ?? String(item.id));
}

const SKELETON_STYLE = `@keyframes halvane-skeleton-pulse { from { opacity: 0.45 } to { opacity: 0.95 } }`;

export function LiveMessagePanelView({ compact = false }: { compact?: boolean }) {
  const state = useMessagingState();
  const channel = state.selectedChannel;
  const [hovered, setHovered] = useState<string | null>(null);
  const [picker, setPicker] = useState<{ message: MessageRecord } | null>(null);

  const joinedAt = channel ? state.joinedAt : null;
  const serverId = channel?.server_id ?? null;
  useEffect(() => {
    void watchServerNicknames(serverId);
  }, [serverId]);
  const items = useMemo(() => {
    const display = buildChannelDisplayMessages(state.channelMessages, joinedAt);
    return filterDisplayItems(display, state.searchQuery);
  }, [state.channelMessages, joinedAt, state.searchQuery]);

  if (!channel) {
    return (
      <EmptyState title="Welcome to Halvane" text="Select a channel to start chatting." />
    );
  }

  const onScrollPosition = ({ scrollTop, nearBottom }: ListScrollPosition) => {
    reportScrollPosition(nearBottom);
    if (scrollTop <= topHistoryLoadThreshold) void loadOlderChannelMessages(channel.id);
  };

  const openMenu = (message: MessageRecord, x: number, y: number) => setMessagingState({ contextMenu: contextFor(message, x, y) });
  const byId = new Map(items.filter((i): i is MessageRecord => !isChannelJoinDivider(i)).map((m) => [String(m.id), m]));

  return (
    <section data-main-view="conversation" aria-label="Messages" style={{ position: 'relative', height: '100%', display: 'flex' }}>
      <style>{SKELETON_STYLE}</style>
      <VirtualMessageList
        items={items}
        itemKey={displayItemKey}
        conversationKey={`channel:${channel.id}`}
        stickToBottom={state.viewport.shouldStickToBottom}
        stickRequest={state.viewport.stickRequest}
        onScrollPosition={onScrollPosition}
        padding={LIST_PADDING}
        listProps={{ 'data-message-list': true }}
        style={{ flex: 1, minWidth: 0 }}
        placeholder={
          state.channelLoading && state.channelMessages.length === 0 ? (
            <SkeletonRows />
          ) : items.length === 0 && !state.searchQuery.trim() ? (
            <EmptyState title={`#${channel.name}`} text="Be the first to say something." />
          ) : undefined
        }
        renderItem={(item, index) =>
          isChannelJoinDivider(item) ? (
            <div data-join-divider role="separator" style={{ margin: '8px 16px', padding: '6px 10px', textAlign: 'center', color: THEME.textMuted, fontSize: 12, borderTop: `1px solid ${GLASS.divider}` }}>
              {joinDividerText(item, compact)}
            </div>
          ) : (
            <MessageRow
              message={item}
              header={showsMessageHeader(item, items[index - 1])}
              state={state}
              hovered={hovered === String(item.id)}
              onHover={(on) => setHovered(on ? String(item.id) : null)}
              linked={linkedReply(item, byId)}
              onMenu={openMenu}
              onPicker={() => setPicker({ message: item })}
              compact={compact}
            />
          )
        }
      />
      {state.viewport.showJumpToBottom ? (
        <button
          type="button"
          data-jump-to-bottom
          aria-label="Jump to newest messages"
          onClick={() => jumpToBottom(true)}
          style={{ position: 'absolute', right: state.threadRootId ? 336 : 16, bottom: 12, borderRadius: 16, padding: '6px 12px', border: `1px solid ${GLASS.borderStrong}`, background: GLASS.elevated, color: THEME.text, cursor: 'pointer' }}
        >
          ↓{state.viewport.bottomUnreadCount > 0 ? <span data-jump-count style={{ marginLeft: 6, fontWeight: 800 }}>{badgeText(state.viewport.bottomUnreadCount)}</span> : null}
        </button>
      ) : null}
      {state.threadRootId ? <ThreadPanel state={state} /> : null}
      {state.contextMenu?.conversation === 'channel' ? <MessageContextMenu menu={state.contextMenu} onPicker={(m) => setPicker({ message: m })} /> : null}
      {picker ? <EmotePickerDialog onPick={(_text, emote) => void reactToChannelMessage(picker.message, { id: emote.id, name: emote.name })} onClose={() => setPicker(null)} /> : null}
      {state.editDialog?.context.conversation === 'channel' ? <EditDialog draft={state.editDialog.draft} /> : null}
    </section>
  );
}

function linkedReply(message: MessageRecord, byId: Map<string, MessageRecord>): MessageRecord | null {
  const reply = message.reply_resolved;
  if (!reply) return null;
  return byId.get(String(reply.parent_message_id ?? '')) ?? byId.get(String(reply.message_id ?? '')) ?? null;
}

function senderName(message: MessageRecord, nickname?: string | null): string {
  return displayNameOf({ nickname, display_name: message.display_name, username: message.username }, 'unknown');
}

function quoteLine(message: MessageRecord, linked: MessageRecord | null): { author: string; text: string } {
  const reply = message.reply_resolved!;
  const text = (linked ? getMessageContent(linked) : '') || reply.preview_text || reply.text || 'message';
  const author = (linked && (linked.display_name || linked.username)) || reply.sender_display_name || reply.sender_username || 'Unknown';
  return { author: author.startsWith('@') ? author : `@${author}`, text };
}

function MessageRow({ message, header, state, hovered, onHover, linked, onMenu, onPicker, compact }: {
  message: MessageRecord;
  header: boolean;
  state: MessagingState;
  hovered: boolean;
  onHover: (on: boolean) => void;
  linked: MessageRecord | null;
  onMenu: (message: MessageRecord, x: number, y: number) => void;
  onPicker: (x: number, y: number) => void;
  compact: boolean;
}) {
  const status = getLocalSendStatus(message);
  const isOwn = getMessageSenderId(message) === state.userId;
  const nickname = useServerNickname(state.selectedChannel?.server_id, getMessageSenderId(message));
  const threadCount = message.sidechain_thread_count ?? 0;
  const pressTimer = useRef<number | null>(null);
  const [sheet, setSheet] = useState(false);
  const content = getMessageContent(message);
  const attachments = getMessageAttachments(message);
  // A failed send offers its retry mark instead of the actions bar.
  const barVisible = status !== 'failed' && (hovered || threadCount > 0);
  return (
    <div
      data-message-id={String(message.id)}
      data-message-status={status ?? undefined}
      onMouseEnter={() => onHover(true)}
      onMouseLeave={() => onHover(false)}
      onContextMenu={(event) => {
        event.preventDefault();
        event.stopPropagation();
        onMenu(message, event.clientX, event.clientY);
      }}
      onTouchStart={() => {
        pressTimer.current = window.setTimeout(() => setSheet(true), 500);
      }}
      onTouchEnd={() => {
        if (pressTimer.current) window.clearTimeout(pressTimer.current);
      }}
      style={{ position: 'relative', display: 'flex', gap: 12, padding: header ? '8px 16px 2px' : '1px 16px', background: hovered ? GLASS.tint : 'transparent', opacity: status === 'sending' ? 0.7 : 1 }}
    >
      <div style={{ width: 38, flexShrink: 0 }}>
        {header ? (
          <Avatar url={message.avatar_url ?? null} name={senderName(message, nickname)} size={38} />
        ) : hovered ? (
          <span style={{ fontSize: 10, color: THEME.textFaint }}>{formatShortTime(message.created_at)}</span>
        ) : null}
      </div>
      <div style={{ flex: 1, minWidth: 0 }}>
        {message.reply_resolved ? (
          <div data-reply-quote style={{ fontSize: 12, color: THEME.textMuted, overflow: 'hidden', textOverflow: 'ellipsis', whiteSpace: 'nowrap' }}>
            {(() => {
              const q = quoteLine(message, linked);
              return (
                <>
                  <strong>{q.author}</strong> {q.text}
                </>
              );
            })()}
          </div>
        ) : null}
        {header ? (
          <div style={{ display: 'flex', gap: 8, alignItems: 'baseline' }}>
            <span
              data-message-author
              role={message.sender_id ? 'button' : undefined}
              tabIndex={message.sender_id ? 0 : undefined}
              onClick={(event) => {
                if (message.sender_id) openUserActionMenu({ auth_id: String(message.sender_id), username: message.username, display_name: message.display_name, avatar_url: message.avatar_url }, event.clientX, event.clientY, state.selectedChannel?.server_id ?? null);
              }}
              style={{ color: THEME.headerText, fontWeight: 700, fontSize: 14, cursor: message.sender_id ? 'pointer' : undefined }}
            >
              {senderName(message, nickname)}
            </span>
            <span style={{ color: THEME.textFaint, fontSize: 11 }}>{formatMessageTimestamp(message.created_at)}</span>
          </div>
        ) : null}
        <div data-message-text style={{ color: message.encryption_unavailable_reason ? THEME.textMuted : THEME.text, fontSize: 14, overflowWrap: 'anywhere' }}>
          {message.encryption_unavailable_reason ? (
            <span style={{ whiteSpace: 'pre-wrap' }}>{content}</span>
          ) : (
            <MessageText text={content} edited={isEditedMessage(message)} compact={compact} />
          )}
          {status === 'failed' ? (
            <button type="button" data-retry title={message.local_error ?? undefined} aria-label="Retry" onClick={() => void retryChannelMessage(message)} style={{ marginLeft: 6, color: THEME.danger, fontWeight: 800, background: 'transparent', border: 0, cursor: 'pointer' }}>
              !
            </button>
          ) : null}
        </div>
        {attachments.length > 0 ? <AttachmentChips attachments={attachments} senderUserId={message.sender_id} /> : null}
        {message.sidechain_reactions?.length ? (
          <div data-reactions style={{ display: 'flex', gap: 4, flexWrap: 'wrap', marginTop: 4 }}>
            {message.sidechain_reactions.map((r) => {
              const mine = !!state.userId && r.actor_user_ids.includes(state.userId);
              return (
                <button
                  key={r.emote_id}
                  type="button"
                  data-reaction={r.emote_name}
                  aria-pressed={mine}
                  onClick={() => void reactToChannelMessage(message, { id: r.emote_id, name: r.emote_name })}
                  style={chipStyle(mine)}
                >
                  <ReactionEmote id={r.emote_id} name={r.emote_name} /> <span data-reaction-count>{r.count}</span>
                </button>
              );
            })}
            <button type="button" aria-label="Add Reaction" onClick={(e) => onPicker(e.clientX, e.clientY)} style={chipStyle(false)}><AddReactionIcon fallback="+" /></button>
          </div>
        ) : null}
      </div>
      {barVisible ? (
        <div data-hover-bar role="toolbar" aria-label="Message actions" style={{ position: 'absolute', right: 16, top: -10, display: 'flex', gap: 2, padding: 2, borderRadius: 8, background: GLASS.elevated, border: `1px solid ${GLASS.border}` }}>
          {isOwn ? <BarButton label="Edit" onClick={() => openEditModalForContext(contextFor(message))}>✎</BarButton> : null}
          <BarButton label="React" onClick={(x, y) => onPicker(x, y)}><AddReactionIcon fallback="🙂" /></BarButton>
          <BarButton label="Reply" onClick={() => setMessagingState({ replyTarget: { mode: 'reply', message } })}>↩</BarButton>
          <BarButton label="Thread" onClick={() => setMessagingState({ threadRootId: String(message.id), threadDraft: '' })}>
            🧵{threadCount > 0 ? <span data-thread-count style={{ marginLeft: 3 }}>{threadCount}</span> : null}
          </BarButton>
        </div>
      ) : null}
      {sheet ? (
        <TouchSheet
          isOwn={isOwn}
          onClose={() => setSheet(false)}
          onReply={() => setMessagingState({ replyTarget: { mode: 'reply', message } })}
          onReact={() => onPicker(window.innerWidth / 2, window.innerHeight / 2)}
          onThread={() => setMessagingState({ threadRootId: String(message.id), threadDraft: '' })}
          onEdit={() => openEditModalForContext(contextFor(message))}
        />
      ) : null}
    </div>
  );
}

/** A reaction's emote image, or its name when the id is not one of the emote service's. */
function ReactionEmote({ id, name }: { id: string; name: string }) {
  if (!isEmoteId(id)) return <>{name}</>;
  return <img src={sevenTvEmoteUrl(id, '2x')} alt={name} title={`:${name}:`} draggable={false} style={{ width: 18, height: 18, objectFit: 'contain', verticalAlign: 'middle' }} />;
}

/** The rotating emote as the add-reaction icon, else the fallback glyph. */
function AddReactionIcon({ fallback }: { fallback: string }) {
  const emote = useRotatingEmote();
  if (!emote) return <>{fallback}</>;
  return <img src={sevenTvEmoteUrl(emote.id, '2x')} alt="" draggable={false} style={{ width: 18, height: 18, objectFit: 'contain', verticalAlign: 'middle' }} />;
}

const chipStyle = (active: boolean): CSSProperties => ({
  padding: '2px 8px',
  borderRadius: 10,
  border: `1px solid ${active ? THEME.accentBorder : GLASS.border}`,
  background: active ? THEME.accentDim : GLASS.card,
  color: THEME.text,
  fontSize: 12,
  cursor: 'pointer',
});

function BarButton({ label, onClick, children }: { label: string; onClick: (x: number, y: number) => void; children: ReactNode }) {
  return (
    <button type="button" aria-label={label} title={label} onClick={(e) => onClick(e.clientX, e.clientY)} style={{ minWidth: 28, height: 26, border: 0, borderRadius: 6, background: 'transparent', color: THEME.text, cursor: 'pointer' }}>
      {children}
    </button>
  );
}

function SkeletonRows() {
  return (
    <div data-skeleton aria-hidden="true">
      {Array.from({ length: 6 }, (_, i) => {
        const own = i === 0 || i === 3;
        const widths = i % 2 === 0 ? ['72%', '56%'] : ['38%', '62%'];
        return (
          <div key={i} style={{ display: 'flex', flexDirection: own ? 'row-reverse' : 'row', gap: 12, padding: '10px 16px', animation: 'halvane-skeleton-pulse 900ms ease-in-out infinite alternate' }}>
            <div style={{ width: 38, height: 38, borderRadius: 19, background: GLASS.card }} />
            <div style={{ flex: 1, display: 'flex', flexDirection: 'column', alignItems: own ? 'flex-end' : 'flex-start', gap: 6 }}>
              <div style={{ width: widths[0], height: 12, borderRadius: 6, background: GLASS.card }} />
              <div style={{ width: widths[1], height: 12, borderRadius: 6, background: GLASS.card }} />
            </div>
          </div>
        );
      })}
    </div>
  );
}

function EmptyState({ title, text }: { title: string; text: string }) {
  return (
    <div data-empty-state style={{ height: '100%', display: 'flex', flexDirection: 'column', alignItems: 'center', justifyContent: 'center', gap: 6, padding: 24, textAlign: 'center' }}>
      <div style={{ color: THEME.headerText, fontWeight: 800, fontSize: 20 }}>{title}</div>
      <div style={{ color: THEME.subtext, fontSize: 14 }}>{text}</div>
    </div>
  );
}

const menuButton: CSSProperties = { display: 'block', width: '100%', textAlign: 'left', padding: '8px 12px', border: 0, background: 'transparent', color: THEME.text, cursor: 'pointer', font: 'inherit', fontSize: 13 };

function useOutsideClose(onClose: () => void) {
  const ref = useRef<HTMLDivElement | null>(null);
  useEffect(() => {
    const onDown = (event: MouseEvent) => {
      if (ref.current && event.target instanceof Node && !ref.current.contains(event.target)) onClose();
    };
    const onKey = (event: KeyboardEvent) => event.key === 'Escape' && onClose();
    document.addEventListener('mousedown', onDown);
    document.addEventListener('keydown', onKey);
    return () => {
      document.removeEventListener('mousedown', onDown);
      document.removeEventListener('keydown', onKey);
    };
  }, [onClose]);
  return ref;
}

export function MessageContextMenu({ menu, onPicker }: { menu: ContextMenuState; onPicker: (message: MessageRecord, x: number, y: number) => void }) {
  const close = () => setMessagingState({ contextMenu: null });
  const ref = useOutsideClose(close);
  const { enterEditMode } = useLayoutEdit();
  return (
    <div ref={ref} role="menu" aria-label="Message menu" data-message-menu style={{ position: 'fixed', left: menu.x, top: menu.y, zIndex: 1200, minWidth: 180, padding: 4, borderRadius: 10, background: GLASS.elevated, border: `1px solid ${GLASS.borderStrong}` }}>
      <button type="button" role="menuitem" style={menuButton} onClick={() => { close(); onPicker(menu.message, menu.x, menu.y); }}>Add Reaction</button>
      {menu.conversation === 'dm' && menu.message.group_chat_id != null ? null : (
        <button
          type="button"
          role="menuitem"
          style={menuButton}
          onClick={() => {
            close();
            const target = { mode: 'reply' as const, message: menu.message };
            setMessagingState(menu.conversation === 'dm' ? { dmReplyTarget: target } : { replyTarget: target });
          }}
        >
          Reply
        </button>
      )}
      {canEditInContext(menu) ? <button type="button" role="menuitem" style={menuButton} onClick={() => openEditModalForContext(menu)}>Edit Message</button> : null}
      {!menu.isOwn ? (
        <button
          type="button"
          role="menuitem"
          style={menuButton}
          onClick={() => {
            close();
            const { userId, selectedChannel } = getMessagingState();
            const serverId = menu.conversation === 'dm' ? null : (selectedChannel?.server_id ?? null);
            void useReporting(userId).reportMessage({ id: menu.message.id, sender_id: getMessageSenderId(menu.message) }, serverId);
          }}
        >
          Report Message
        </button>
      ) : null}
      {menu.canDelete ? <button type="button" role="menuitem" style={{ ...menuButton, color: THEME.danger }} onClick={() => void handleDeleteMessage(menu)}>Delete Message</button> : null}
      <div role="separator" style={{ height: 1, margin: '4px 0', background: GLASS.divider }} />
      <button type="button" role="menuitem" style={menuButton} onClick={() => { close(); enterEditMode(); }}>Move Panel</button>
    </div>
  );
}

export function EditDialog({ draft }: { draft: string }) {
  const close = () => setMessagingState({ editDialog: null });
  return (
    <div role="dialog" aria-modal="true" aria-label="Edit Message" data-edit-dialog style={{ position: 'fixed', inset: 0, zIndex: 1250, display: 'flex', alignItems: 'center', justifyContent: 'center', background: 'rgba(0,0,0,0.45)' }}>
      <div style={{ width: 440, maxWidth: '92vw', padding: 18, borderRadius: 14, background: GLASS.elevated, border: `1px solid ${GLASS.borderStrong}` }}>
        <div style={{ color: THEME.headerText, fontWeight: 800, fontSize: 16, marginBottom: 10 }}>Edit Message</div>
        <textarea
          autoFocus
          aria-label="Edit your message..."
          placeholder="Edit your message..."
          value={draft}
          onChange={(e) => setMessagingState((s) => ({ editDialog: s.editDialog ? { ...s.editDialog, draft: e.target.value } : null }))}
          onKeyDown={(e) => {
            if (e.key === 'Escape') close();
            else if (e.key === 'Enter' && !e.shiftKey) {
              e.preventDefault();
              void submitMessageEdit();
            }
          }}
          rows={4}
          style={{ width: '100%', boxSizing: 'border-box', padding: 10, borderRadius: 10, border: `1px solid ${GLASS.border}`, background: GLASS.input, color: THEME.text, font: 'inherit', fontSize: 14, resize: 'vertical' }}
        />
        <div style={{ display: 'flex', justifyContent: 'flex-end', gap: 8, marginTop: 12 }}>
          <button type="button" onClick={close} style={{ ...menuButton, width: 'auto' }}>Cancel</button>
          <button type="button" onClick={() => void submitMessageEdit()} style={{ ...menuButton, width: 'auto', background: THEME.accent, color: THEME.headerText, borderRadius: 8 }}>Save</button>
        </div>
      </div>
    </div>
  );
}

function TouchSheet({ isOwn, onClose, onReply, onReact, onThread, onEdit }: {
  isOwn: boolean;
  onClose: () => void;
  onReply: () => void;
  onReact: () => void;
  onThread: () => void;
  onEdit: () => void;
}) {
  const ref = useOutsideClose(onClose);
  const item = (label: string, run: () => void) => (
    <button type="button" role="menuitem" style={menuButton} onClick={() => { onClose(); run(); }}>{label}</button>
  );
  return (
    <div ref={ref} role="menu" aria-label="Message actions" style={{ position: 'fixed', left: 0, right: 0, bottom: 0, zIndex: 1200, padding: 8, background: GLASS.elevated, borderTop: `1px solid ${GLASS.borderStrong}` }}>
      {item('Reply', onReply)}
      {item('React', onReact)}
      {item('Thread', onThread)}
      {isOwn ? item('Edit', onEdit) : null}
    </div>
  );
}

function ThreadPanel({ state }: { state: MessagingState }) {
  const root = state.channelMessages.find((m) => String(m.id) === state.threadRootId) ?? null;
  const comments = root?.sidechain_thread_comments ?? [];
  const [sending, setSending] = useState(false);
  const send = async () => {
    if (!root || !state.threadDraft.trim() || sending) return;
    setSending(true);
    const ok = await commentOnChannelThread(root, state.threadDraft);
    setSending(false);
    if (ok) setMessagingState({ threadDraft: '' });
  };
  const authorOf = (c: (typeof comments)[number]) =>
    c.actor_user_id === state.userId
      ? state.userProfile?.display_name || state.userProfile?.username || 'You'
      : c.actor_display_name || c.actor_username || 'unknown';
  return (
    <aside data-thread-panel aria-label="Thread" style={{ width: 320, flexShrink: 0, display: 'flex', flexDirection: 'column', borderLeft: `1px solid ${GLASS.divider}`, background: GLASS.surface }}>
      <div style={{ display: 'flex', alignItems: 'center', padding: '10px 12px', borderBottom: `1px solid ${GLASS.divider}` }}>
        <strong style={{ flex: 1, color: THEME.headerText }}>Thread</strong>
        <button type="button" aria-label="Close thread" onClick={() => setMessagingState({ threadRootId: null })} style={{ border: 0, background: 'transparent', color: THEME.text, cursor: 'pointer' }}>×</button>
      </div>
      <div data-thread-root style={{ padding: '8px 12px', color: THEME.subtext, fontSize: 13, display: '-webkit-box', WebkitLineClamp: 2, WebkitBoxOrient: 'vertical', overflow: 'hidden' }}>
        {(root && getMessageContent(root)) || 'Message thread'}
      </div>
      <div style={{ flex: 1, overflowY: 'auto', padding: '0 12px' }}>
        {comments.length === 0 ? (
          <div style={{ color: THEME.textMuted, fontSize: 13, padding: '8px 0' }}>No thread replies yet.</div>
        ) : (
          comments.map((c) => (
            <div key={c.event_id ?? String(c.row_id)} data-thread-comment style={{ padding: '6px 0' }}>
              <div style={{ color: THEME.headerText, fontWeight: 700, fontSize: 13 }}>{authorOf(c)}</div>
              <div style={{ color: THEME.text, fontSize: 13, whiteSpace: 'pre-wrap' }}>{typeof c.body?.text === 'string' ? c.body.text : ''}</div>
            </div>
          ))
        )}
      </div>
      <div style={{ display: 'flex', gap: 6, padding: 8, borderTop: `1px solid ${GLASS.divider}` }}>
        <input
          aria-label="Reply in thread..."
          placeholder="Reply in thread..."
          value={state.threadDraft}
          onChange={(e) => setMessagingState({ threadDraft: e.target.value })}
          onKeyDown={(e) => handleCommentInputKeyPress(e, () => void send())}
          style={{ flex: 1, height: 34, padding: '0 10px', borderRadius: 8, border: `1px solid ${GLASS.border}`, background: GLASS.input, color: THEME.text }}
        />
        <button type="button" aria-label="Send thread reply" disabled={!state.threadDraft.trim() || sending} onClick={() => void send()} style={{ width: 34, borderRadius: 8, border: 0, background: THEME.accent, color: THEME.headerText }}>
          →
        </button>
      </div>
    </aside>
  );
}

export function currentMessagingState(): MessagingState {
  return getMessagingState();
}
