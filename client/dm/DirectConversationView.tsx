// The main panel of an open one-to-one conversation: its messages (older ones behind the divider when forward
// security hides them on this device), a composer, and the conversation privacy action.

import { useEffect, useState } from 'react';
import { ChannelComposer, type ComposerConversation } from '../chat/ChannelComposer';
import { setActiveDraft } from '../messages/composerDraft';
import { historyCutoffFor, useConversationPrivacy } from '../crypto/dmPrivacy';
import { buildChannelDisplayMessages, getMessageAttachments, isChannelJoinDivider, isEditedMessage, joinDividerText, type MessageRecord } from '../messages/messageModel';
import { buildDirectReplyMeta, contextFor, reactToDirectMessage } from '../messages/messageActions';
import { getMessagingState, setMessagingState, useMessagingState } from '../messages/messageStore';
import { EditDialog, MessageContextMenu, displayItemKey, topHistoryLoadThreshold } from '../chat/LiveMessagePanelView';
import { VirtualMessageList, type ListScrollPosition } from '../chat/VirtualMessageList';
import { MessageText } from '../chat/MessageText';
import { EmotePickerDialog } from '../emotes/EmotePickerDialog';
import { useShellUser } from '../runtime/shellUser';
import { useShellData } from '../shell/shellData';
import { GLASS, THEME } from '../theme/tokens';
import { AttachmentChips } from '../chat/AttachmentChips';
import { addPendingFiles, clearPendingFiles, sendDirectMessageWithFiles, usePendingAttachments } from '../messages/pendingAttachments';
import { dialogs } from '../runtime/dialogs';
import { ConversationPrivacyDialog } from './ConversationPrivacyDialog';
import { groupChatIdFromKey, type ConversationItem } from './conversationItems';
import { closeDirectConversation, getDirectMessageContent, loadOlderDMMessages, openDirectConversation, sendDirectText, useDirectConversation } from './directConversation';

const LIST_PADDING = { top: 8, bottom: 8 };

const getMessagingStateReply = () => getMessagingState().dmReplyTarget;

export function DirectConversationView({ peerUserId }: { peerUserId: string }) {
  const { currentUser } = useShellUser();
  const userId = currentUser?.id ?? null;
  const conversation = useDirectConversation();
  const privacy = useConversationPrivacy();
  const { users, conversations } = useShellData();
  const [privacyOpen, setPrivacyOpen] = useState(false);
  const [pickerOpen, setPickerOpen] = useState(false);
  const messaging = useMessagingState();
  const replyTarget = messaging.dmReplyTarget;
  const isGroup = groupChatIdFromKey(peerUserId) != null;
  const pending = usePendingAttachments();
  const refuseInGroup = () => {
    if (isGroup) dialogs.showAlert('Not supported', 'Attachments are not available in group chats yet.');
    return isGroup;
  };
  const addFiles = (files: File[]) => {
    if (files.length > 0 && !refuseInGroup()) addPendingFiles(files);
  };
  const listItem = (conversations as ConversationItem[]).find((c) => c.auth_id === peerUserId);
  const peer = users[peerUserId] ?? listItem;
  const peerName = peer?.display_name || peer?.username || (isGroup ? 'Group chat' : 'Unknown');
  const senderName = (senderId: string | null | undefined) => {
    if (senderId === userId) return 'You';
    if (!isGroup) return peerName;
    const sender = senderId ? users[senderId] : undefined;
    return sender?.display_name || sender?.username || 'Unknown';
  };

  useEffect(() => {
    if (!userId) return;
    void openDirectConversation(userId, peerUserId);
    return () => {
      closeDirectConversation();
      clearPendingFiles();
    };
  }, [userId, peerUserId]);

  useEffect(() => () => setMessagingState({ dmReplyTarget: null, contextMenu: null, editDialog: null }), [peerUserId]);

  // The composer's draft is shared with the channel composer: each conversation starts empty and the channel's
  // draft comes back when the conversation closes.
  useEffect(() => {
    const saved = getMessagingState().channelDraft;
    setMessagingState({ channelDraft: '' });
    return () => setMessagingState({ channelDraft: saved });
  }, [peerUserId]);

  // The list follows new messages while the reader is at the bottom; a page loaded above keeps what was in view.
  const [atBottom, setAtBottom] = useState(true);
  useEffect(() => setAtBottom(true), [peerUserId]);
  const onScrollPosition = ({ scrollTop, nearBottom }: ListScrollPosition) => {
    setAtBottom(nearBottom);
    if (!nearBottom && scrollTop <= topHistoryLoadThreshold) void loadOlderDMMessages(userId, peerUserId);
  };

  const items = buildChannelDisplayMessages(conversation.messages, historyCutoffFor(privacy, peerUserId));
  const byId = new Map(items.filter((i): i is MessageRecord => !isChannelJoinDivider(i)).map((m) => [String(m.id), m]));
  const ownNames = { username: messaging.userProfile?.username ?? null, display_name: messaging.userProfile?.display_name ?? null, avatar_url: null };
  const peerNames = { username: peer?.username ?? null, display_name: peer?.display_name ?? null, avatar_url: null };
  const send = () => {
    const text = getMessagingState().channelDraft.trim();
    if (userId && pending.files.length > 0 && !isGroup) {
      void sendDirectMessageWithFiles({
        userId,
        peerUserId,
        text,
        clearDraft: () => setActiveDraft(''),
        restoreDraft: (t) => setActiveDraft(t),
        sendDirectText: (u, p, t, attachments) => sendDirectText(u, p, t, { attachments }).then((stored) => stored?.id ?? null),
      });
      return;
    }
    if (!text || !userId) return;
    setActiveDraft('');
    const target = isGroup ? null : replyTarget;
    const replyMeta = target ? buildDirectReplyMeta(target, ownNames, peerNames) : null;
    void sendDirectText(userId, peerUserId, text, { replyMeta }).then((stored) => {
      if (stored && getMessagingStateReply() === target) setMessagingState({ dmReplyTarget: null });
    });
  };
  /** The quoted author of a reply: the linked record's sender (the user or the partner), else the names it carries. */
  const quote = (message: MessageRecord) => {
    const reply = message.reply_resolved;
    if (!reply) return null;
    const linked = byId.get(String(reply.parent_message_id ?? '')) ?? byId.get(String(reply.message_id ?? '')) ?? null;
    const text = (linked ? getDirectMessageContent(linked) : '') || reply.preview_text || reply.text || 'message';
    const linkedNames = linked ? (linked.sender_id === userId ? ownNames : peerNames) : null;
    const author = linkedNames?.display_name || linkedNames?.username || reply.sender_display_name || reply.sender_username || 'message';
    return { author, text };
  };
  const replyAuthor = (message: MessageRecord) =>
    message.sender_id === userId ? ownNames.display_name || ownNames.username || 'You' : peerNames.display_name || peerNames.username || 'message';

  const composer: ComposerConversation = {
    key: peerUserId,
    placeholder: `Message ${peerName}`,
    typingName: ownNames.display_name || ownNames.username || 'You',
    reply:
      replyTarget && !isGroup
        ? { author: replyAuthor(replyTarget.message), text: getDirectMessageContent(replyTarget.message) || 'message', cancel: () => setMessagingState({ dmReplyTarget: null }) }
        : null,
    send,
    addFiles,
    refuseAttach: refuseInGroup,
  };

  return (
    <section
      data-main-view="conversation"
      data-dm-conversation={peerUserId}
      aria-label="Messages"
      onDragOver={(e) => {
        if (e.dataTransfer.types.includes('Files')) e.preventDefault();
      }}
      onDrop={(e) => {
        if (e.dataTransfer.files.length === 0) return;
        e.preventDefault();
        addFiles(Array.from(e.dataTransfer.files));
      }}
      style={{ height: '100%', display: 'flex', flexDirection: 'column' }}>
      <header style={{ display: 'flex', alignItems: 'center', justifyContent: 'space-between', padding: '8px 14px', borderBottom: `1px solid ${GLASS.divider}` }}>
        <strong style={{ color: THEME.headerText }}>{peerName}</strong>
        {isGroup ? null : <button
          type="button"
          onClick={() => setPrivacyOpen(true)}
          style={{ background: 'transparent', border: `1px solid ${GLASS.border}`, borderRadius: 8, color: THEME.text, padding: '4px 10px', cursor: 'pointer' }}
        >
          Conversation privacy
        </button>}
      </header>
      <VirtualMessageList
        items={items}
        itemKey={displayItemKey}
        conversationKey={`dm:${peerUserId}`}
        stickToBottom={atBottom}
        onScrollPosition={onScrollPosition}
        padding={LIST_PADDING}
        listProps={{ 'data-message-list': true, 'aria-busy': conversation.loading }}
        style={{ flex: 1, padding: '0 14px' }}
        renderItem={(item) =>
          isChannelJoinDivider(item) ? (
            <div data-join-divider style={{ textAlign: 'center', color: THEME.subtext, fontSize: 12, margin: '8px 0' }}>
              {joinDividerText(item)}
            </div>
          ) : (
            <div
              data-message-id={String(item.id)}
              data-local-status={item.local_status ?? undefined}
              onContextMenu={(event) => {
                event.preventDefault();
                setMessagingState({ contextMenu: contextFor(item, event.clientX, event.clientY, 'dm') });
              }}
              style={{ padding: '3px 0', color: THEME.text }}
            >
              {(() => {
                const q = quote(item);
                return q ? (
                  <div data-reply-quote style={{ color: THEME.subtext, fontSize: 12 }}>
                    @{q.author} {q.text}
                  </div>
                ) : null;
              })()}
              <span style={{ color: THEME.subtext, fontSize: 12, marginRight: 8 }}>{senderName(item.sender_id)}</span>
              <div data-message-text style={{ color: item.encryption_unavailable_reason ? THEME.subtext : THEME.text, fontSize: 14, overflowWrap: 'anywhere' }}>
                {item.encryption_unavailable_reason ? (
                  <span style={{ whiteSpace: 'pre-wrap' }}>{getDirectMessageContent(item)}</span>
                ) : (
                  <MessageText text={getDirectMessageContent(item)} edited={isEditedMessage(item)} />
                )}
              </div>
              {isGroup ? null : <AttachmentChips attachments={getMessageAttachments(item)} senderUserId={item.sender_id} />}
              {item.local_status === 'failed' ? (
                <button
                  type="button"
                  data-retry
                  title={item.local_error ?? undefined}
                  aria-label="Failed to send - tap to retry"
                  onClick={() => {
                    const text = getDirectMessageContent(item);
                    if (text && userId) void sendDirectText(userId, peerUserId, text, { existingLocalId: String(item.id), replyMeta: item.reply_resolved });
                  }}
                  style={{ marginLeft: 8, background: 'transparent', border: `1px solid ${THEME.danger}`, borderRadius: 10, color: THEME.danger, fontSize: 12, cursor: 'pointer' }}
                >
                  !
                </button>
              ) : null}
            </div>
          )
        }
      />
      <div style={{ borderTop: `1px solid ${GLASS.divider}` }}>
        <ChannelComposer conversation={composer} />
      </div>
      {messaging.contextMenu?.conversation === 'dm' ? <MessageContextMenu menu={messaging.contextMenu} onPicker={() => setPickerOpen(true)} /> : null}
      {pickerOpen ? <EmotePickerDialog onPick={() => reactToDirectMessage()} onClose={() => setPickerOpen(false)} /> : null}
      {messaging.editDialog?.context.conversation === 'dm' ? <EditDialog draft={messaging.editDialog.draft} /> : null}
      {privacyOpen && !isGroup ? (
        <ConversationPrivacyDialog peerUserId={peerUserId} peerName={peerName} devicePk={conversation.devicePk} onClose={() => setPrivacyOpen(false)} />
      ) : null}
    </section>
  );
}
