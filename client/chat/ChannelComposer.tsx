// The channel composer: Enter sends, Shift+Enter adds a line, Up in an empty composer edits the last own
// message, Escape cancels a reply or an edit; the reply banner and the typing line above it.

import { useEffect, useRef } from 'react';
import { GLASS, THEME } from '../theme/tokens';
import { setShellData } from '../shell/shellData';
import { getMessageContent } from '../messages/messageModel';
import { editLastOwnMessage, sendChannelMessage } from '../messages/messageActions';
import { getMessagingState, setMessagingState, useMessagingState } from '../messages/messageStore';

export const INPUT_BASE_HEIGHT = 42;

function replyAuthor(message: { display_name?: string | null; username?: string | null; reply_resolved?: { sender_display_name?: string | null; sender_username?: string | null } | null }): string {
  return message.display_name || message.username || message.reply_resolved?.sender_display_name || message.reply_resolved?.sender_username || 'message';
}

export function ChannelComposer({ onTextHeight, maxHeight = 240 }: { onTextHeight?: (height: number) => void; maxHeight?: number }) {
  const state = useMessagingState();
  const ref = useRef<HTMLTextAreaElement | null>(null);
  const channel = state.selectedChannel;
  const reply = state.threadRootId ? null : state.replyTarget;

  useEffect(() => {
    setShellData({ composerReplying: !!reply });
    return () => setShellData({ composerReplying: false });
  }, [reply]);

  const resize = () => {
    const area = ref.current;
    if (!area) return;
    area.style.height = 'auto';
    const height = Math.min(Math.max(INPUT_BASE_HEIGHT, area.scrollHeight), maxHeight);
    area.style.height = `${height}px`;
    onTextHeight?.(height);
  };

  useEffect(resize, [state.channelDraft]);
  useEffect(() => {
    if (channel) ref.current?.focus();
  }, [channel?.id]);

  const send = () => {
    if (!state.channelDraft.trim()) return;
    void sendChannelMessage();
    if (ref.current) ref.current.style.height = `${INPUT_BASE_HEIGHT}px`;
    onTextHeight?.(INPUT_BASE_HEIGHT);
  };

  if (!channel) return <div data-chat-input style={{ height: '100%' }} />;
  const blocked = channel.can_access === false;
  const typingName = state.userProfile?.display_name || state.userProfile?.username || 'You';

  return (
    <div data-chat-input style={{ height: '100%', display: 'flex', flexDirection: 'column', justifyContent: 'flex-end', padding: 7, boxSizing: 'border-box', gap: 4 }}>
      {state.channelDraft.trim() ? (
        <div data-typing-line style={{ color: THEME.textMuted, fontSize: 11, paddingLeft: 4 }}>{`${typingName} is typing...`}</div>
      ) : null}
      {reply ? (
        <div data-reply-banner style={{ display: 'flex', alignItems: 'center', gap: 8, padding: '4px 10px', borderRadius: 8, background: GLASS.card, color: THEME.subtext, fontSize: 12 }}>
          <span style={{ flex: 1, overflow: 'hidden', textOverflow: 'ellipsis', whiteSpace: 'nowrap' }}>
            <span data-reply-banner-title>{`Replying to ${replyAuthor(reply.message)}`}</span>{' '}
            <span data-reply-banner-text style={{ color: THEME.textMuted }}>{getMessageContent(reply.message) || 'message'}</span>
          </span>
          <button type="button" aria-label="Cancel reply" onClick={() => setMessagingState({ replyTarget: null })} style={{ border: 0, background: 'transparent', color: THEME.text, cursor: 'pointer' }}>×</button>
        </div>
      ) : null}
      <div style={{ display: 'flex', gap: 6, alignItems: 'flex-end' }}>
        <textarea
          ref={ref}
          rows={1}
          aria-label="Message"
          disabled={blocked}
          placeholder={blocked ? 'Join this server to send messages' : `Message #${channel.name}...`}
          value={state.channelDraft}
          onChange={(e) => setMessagingState({ channelDraft: e.target.value })}
          onKeyDown={(e) => {
            if (e.key === 'Enter' && !e.shiftKey && !e.nativeEvent.isComposing) {
              e.preventDefault();
              send();
            } else if (e.key === 'ArrowUp' && !getMessagingState().channelDraft) {
              if (editLastOwnMessage()) e.preventDefault();
            } else if (e.key === 'Escape') {
              if (getMessagingState().replyTarget) setMessagingState({ replyTarget: null });
              else if (getMessagingState().editDialog) setMessagingState({ editDialog: null });
            }
          }}
          style={{
            flex: 1,
            height: INPUT_BASE_HEIGHT,
            resize: 'none',
            boxSizing: 'border-box',
            padding: '11px 12px',
            borderRadius: 10,
            border: `1px solid ${GLASS.border}`,
            background: GLASS.input,
            color: THEME.text,
            font: 'inherit',
            fontSize: 14,
          }}
        />
        <button
          type="button"
          aria-label="Send"
          disabled={!state.channelDraft.trim() || blocked}
          onClick={send}
          style={{ height: INPUT_BASE_HEIGHT, minWidth: 42, borderRadius: 10, border: 0, background: THEME.accent, color: THEME.headerText, cursor: 'pointer' }}
        >
          ➤
        </button>
      </div>
    </div>
  );
}
