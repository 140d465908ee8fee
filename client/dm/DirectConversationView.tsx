// The main panel of an open one-to-one conversation: its messages (older ones behind the divider when forward
// security hides them on this device), a composer, and the conversation privacy action.

import { useEffect, useState } from 'react';
import { historyCutoffFor, useConversationPrivacy } from '../crypto/dmPrivacy';
import {
  buildChannelDisplayMessages,
  getRawMessageContent,
  isChannelJoinDivider,
  joinDividerText,
  getMessageAttachments,
  parseMessageContentEnvelope,
  unavailableText,
  type MessageRecord,
} from '../messages/messageModel';
import { isMlsDirectMessageRow } from '../crypto/directMls';
import { useShellUser } from '../runtime/shellUser';
import { useShellData } from '../shell/shellData';
import { GLASS, THEME } from '../theme/tokens';
import { AttachmentChips } from '../chat/AttachmentChips';
import { AttachButton, PendingFileCards } from '../chat/PendingFileCards';
import { addPendingFiles, clearPendingFiles, sendDirectMessageWithFiles, usePendingAttachments } from '../messages/pendingAttachments';
import { dialogs } from '../runtime/dialogs';
import { ConversationPrivacyDialog } from './ConversationPrivacyDialog';
import { groupChatIdFromKey, type ConversationItem } from './conversationItems';
import { closeDirectConversation, openDirectConversation, sendDirectText, useDirectConversation } from './directConversation';

/** What a direct message shows: its text, else the unavailable text of an encrypted row. */
export function getDirectMessageContent(row: MessageRecord): string {
  const raw = getRawMessageContent(row);
  if (raw != null) return parseMessageContentEnvelope(raw).text;
  return isMlsDirectMessageRow(row) ? unavailableText(row) : '';
}

export function DirectConversationView({ peerUserId }: { peerUserId: string }) {
  const { currentUser } = useShellUser();
  const userId = currentUser?.id ?? null;
  const conversation = useDirectConversation();
  const privacy = useConversationPrivacy();
  const { users, conversations } = useShellData();
  const [draft, setDraft] = useState('');
  const [privacyOpen, setPrivacyOpen] = useState(false);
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

  const items = buildChannelDisplayMessages(conversation.messages, historyCutoffFor(privacy, peerUserId));
  const send = () => {
    const text = draft.trim();
    if (userId && pending.files.length > 0 && !isGroup) {
      void sendDirectMessageWithFiles({ userId, peerUserId, text, clearDraft: () => setDraft(''), restoreDraft: setDraft, sendDirectText });
      return;
    }
    if (!text || !userId) return;
    setDraft('');
    void sendDirectText(userId, peerUserId, text);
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
      <div data-message-list style={{ flex: 1, overflowY: 'auto', padding: '8px 14px' }} aria-busy={conversation.loading}>
        {items.map((item) =>
          isChannelJoinDivider(item) ? (
            <div key={item.id} data-join-divider style={{ textAlign: 'center', color: THEME.subtext, fontSize: 12, margin: '8px 0' }}>
              {joinDividerText(item)}
            </div>
          ) : (
            <div key={item.ui_key ?? String(item.id)} data-message-id={String(item.id)} data-local-status={item.local_status ?? undefined} style={{ padding: '3px 0', color: THEME.text }}>
              <span style={{ color: THEME.subtext, fontSize: 12, marginRight: 8 }}>{senderName(item.sender_id)}</span>
              <span data-message-text>{getDirectMessageContent(item)}</span>
              {isGroup ? null : <AttachmentChips attachments={getMessageAttachments(item)} senderUserId={item.sender_id} />}
              {item.local_status === 'failed' ? <span style={{ color: THEME.danger, fontSize: 12, marginLeft: 8 }}>{item.local_error}</span> : null}
            </div>
          ),
        )}
      </div>
      <div style={{ padding: 10, borderTop: `1px solid ${GLASS.divider}`, display: 'flex', flexDirection: 'column', gap: 6 }}>
        <PendingFileCards />
        <div style={{ display: 'flex', gap: 6 }}>
        <AttachButton disabled={pending.sending} height={38} onRefused={refuseInGroup} />
        <input
          aria-label="Message"
          value={draft}
          onChange={(event) => setDraft(event.target.value)}
          onKeyDown={(event) => {
            if (event.key === 'Enter') send();
          }}
          onPaste={(event) => addFiles(Array.from(event.clipboardData.files).filter((f) => f.type.startsWith('image/')))}
          placeholder={`Message ${peerName}`}
          style={{ flex: 1, boxSizing: 'border-box', padding: '10px 12px', borderRadius: 8, border: `1px solid ${GLASS.border}`, background: GLASS.input, color: THEME.text }}
        />
        </div>
      </div>
      {privacyOpen && !isGroup ? (
        <ConversationPrivacyDialog peerUserId={peerUserId} peerName={peerName} devicePk={conversation.devicePk} onClose={() => setPrivacyOpen(false)} />
      ) : null}
    </section>
  );
}
