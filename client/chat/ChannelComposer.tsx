// The channel composer: the draft styled as it is typed (markers visible, emotes as images), Enter sends,
// Shift+Enter adds a line, Up in an empty composer edits the last own message, Escape cancels a reply or an edit;
// the emote typeahead, the wrap toolbar for a selection, the emote button with the rotating emote, the reply
// banner and the typing line above it.

import { useEffect, useLayoutEffect, useRef, useState, type CSSProperties } from 'react';
import { createPortal } from 'react-dom';
import { displayNameOf } from '../people/friendsModel';
import { getServerNickname } from '../people/profile/nicknames';
import { GLASS, THEME } from '../theme/tokens';
import { setShellData } from '../shell/shellData';
import { getMessageContent } from '../messages/messageModel';
import { editLastOwnMessage, sendChannelMessage } from '../messages/messageActions';
import { getMessagingState, setMessagingState, useMessagingState } from '../messages/messageStore';
import { getSelectionOffsetsInEditable, readComposerModelFromEditable, setSelectionOffsetsInEditable } from '../messages/composerModel';
import {
  appendToActiveDraft,
  applyComposerWrap,
  applyEmoteSuggestion,
  closeEmoteTypeahead,
  getComposerState,
  handleComposerKeyPress,
  insertComposerText,
  moveEmoteTypeaheadSelection,
  setActiveDraft,
  setComposerSelection,
  takePendingSelection,
  updateEmoteTypeahead,
  useComposerDraft,
  type AnchorRect,
} from '../messages/composerDraft';
import { buildComposerHtml } from '../messages/composerModel';
import { knownEmoteAddress } from '../emotes/emoteAddresses';
import { sevenTvEmoteUrl } from '../emotes/sevenTv';
import { useRotatingEmoteTimer } from '../emotes/rotatingEmote';
import { EmotePickerDialog } from '../emotes/EmotePickerDialog';
import { addPendingFiles, sendChannelMessageWithFiles, usePendingAttachments } from '../messages/pendingAttachments';
import { AttachButton, PendingFileCards } from './PendingFileCards';

export const INPUT_BASE_HEIGHT = 42;
export const INPUT_MAX_HEIGHT = 122;

const WRAPS: Array<{ label: string; marker: string; name: string }> = [
  { label: 'I', marker: '*', name: 'Italic' },
  { label: 'B', marker: '**', name: 'Bold' },
  { label: 'BI', marker: '***', name: 'Bold italic' },
  { label: '</>', marker: '`', name: 'Code' },
];

function replyAuthor(message: { display_name?: string | null; username?: string | null; reply_resolved?: { sender_display_name?: string | null; sender_username?: string | null } | null }): string {
  return message.display_name || message.username || message.reply_resolved?.sender_display_name || message.reply_resolved?.sender_username || 'message';
}

/** Fixed placement just above the editor (pop-ups stay above the message list). */
function above(anchor: AnchorRect | null): CSSProperties {
  if (!anchor || typeof window === 'undefined') return { left: 0, bottom: 0 };
  return { left: anchor.left, bottom: Math.max(0, window.innerHeight - anchor.top + 6) };
}

/**
 * A conversation other than the selected channel (a DM or a group chat) writing through this composer: it takes the
 * draft on send, owns its reply banner and decides which files it accepts.
 */
export interface ComposerConversation {
  key: string;
  placeholder: string;
  typingName: string;
  reply: { author: string; text: string; cancel: () => void } | null;
  /** Sends the active draft (and pending files); the draft is read from and cleared in the messaging state. */
  send: () => void;
  addFiles: (files: File[]) => void;
  /** Refuses attaching before the file chooser opens (answers true when refused). */
  refuseAttach?: () => boolean;
}

export function ChannelComposer({
  onTextHeight,
  maxHeight = INPUT_MAX_HEIGHT,
  conversation,
}: {
  onTextHeight?: (height: number) => void;
  maxHeight?: number;
  conversation?: ComposerConversation;
}) {
  const state = useMessagingState();
  const draft = useComposerDraft();
  const ref = useRef<HTMLDivElement | null>(null);
  const applied = useRef<string | null>(null);
  const composing = useRef(false);
  const [focused, setFocused] = useState(false);
  const [picker, setPicker] = useState(false);
  const listRef = useRef<HTMLDivElement | null>(null);
  const channel = state.selectedChannel;
  const channelReply = state.threadRootId ? null : state.replyTarget;
  const reply = conversation
    ? conversation.reply
    : channelReply
      ? { author: replyAuthor(channelReply.message), text: getMessageContent(channelReply.message) || 'message', cancel: () => setMessagingState({ replyTarget: null }) }
      : null;
  const blocked = !conversation && channel?.can_access === false;
  const addFiles = conversation?.addFiles ?? addPendingFiles;
  const pending = usePendingAttachments();
  useRotatingEmoteTimer();

  const replying = !!reply;
  useEffect(() => {
    setShellData({ composerReplying: replying });
    return () => setShellData({ composerReplying: false });
  }, [replying]);

  const measured = useRef<{ html: string; maxHeight: number } | null>(null);
  const resize = () => {
    const el = ref.current;
    if (!el) return;
    el.style.height = 'auto';
    const height = Math.min(Math.max(INPUT_BASE_HEIGHT, el.scrollHeight), maxHeight);
    el.style.height = `${height}px`;
    onTextHeight?.(height);
  };

  // Render the draft's markup when it changed from outside the editor (send, wrap, suggestion, picker, emote
  // addresses arriving), keeping or restoring the selection.
  useLayoutEffect(() => {
    const el = ref.current;
    if (!el) return;
    if (applied.current !== draft.composerHtml) {
      const hasFocus = el.ownerDocument.activeElement === el;
      const pending = takePendingSelection();
      const keep = pending ?? (hasFocus ? getSelectionOffsetsInEditable(el) : null);
      el.innerHTML = draft.composerHtml;
      applied.current = draft.composerHtml;
      if (keep && (hasFocus || pending)) {
        if (!hasFocus) el.focus();
        setSelectionOffsetsInEditable(el, keep.start, keep.end);
        setComposerSelection(keep);
      }
    }
    // Measuring forces a layout of the whole page: only when what sets the height changed, not on every render
    // of the screen (a channel opening renders it many times).
    if (measured.current?.html !== draft.composerHtml || measured.current.maxHeight !== maxHeight) {
      measured.current = { html: draft.composerHtml, maxHeight };
      resize();
    }
  });

  const focusKey = conversation ? conversation.key : channel?.id;
  useEffect(() => {
    if (focusKey) ref.current?.focus();
  }, [focusKey]);

  // Selection offsets follow the caret for the toolbar and the wrap edit.
  useEffect(() => {
    const onSelection = () => {
      const el = ref.current;
      if (!el || el.ownerDocument.activeElement !== el) return;
      const offsets = getSelectionOffsetsInEditable(el);
      if (offsets) setComposerSelection(offsets);
    };
    document.addEventListener('selectionchange', onSelection);
    return () => document.removeEventListener('selectionchange', onSelection);
  }, []);

  useEffect(() => {
    const selected = listRef.current?.querySelector('[aria-selected="true"]');
    if (selected && 'scrollIntoView' in selected) (selected as HTMLElement).scrollIntoView({ block: 'nearest' });
  }, [draft.typeahead?.selectedIndex, draft.typeahead?.suggestions]);

  const readEditor = () => {
    const el = ref.current;
    if (!el || composing.current) return;
    const text = readComposerModelFromEditable(el);
    const offsets = getSelectionOffsetsInEditable(el) ?? { start: text.length, end: text.length };
    const html = buildComposerHtml(text, knownEmoteAddress);
    if (el.innerHTML !== html) {
      el.innerHTML = html;
      setSelectionOffsetsInEditable(el, offsets.start, offsets.end);
    }
    applied.current = html;
    setActiveDraft(text, offsets);
    const box = el.getBoundingClientRect();
    updateEmoteTypeahead(text, offsets.end, { left: box.left, top: box.top, width: box.width, height: box.height });
  };

  const editorRect = () => {
    const box = ref.current?.getBoundingClientRect();
    return box ? { left: box.left, top: box.top, width: box.width, height: box.height } : null;
  };

  const send = () => {
    closeEmoteTypeahead();
    if (conversation) {
      conversation.send();
      onTextHeight?.(INPUT_BASE_HEIGHT);
      return;
    }
    if (pending.files.length > 0) {
      void sendChannelMessageWithFiles();
      onTextHeight?.(INPUT_BASE_HEIGHT);
      return;
    }
    if (!getMessagingState().channelDraft.trim()) return;
    void sendChannelMessage();
    onTextHeight?.(INPUT_BASE_HEIGHT);
  };

  if (!channel && !conversation) return <div data-chat-input style={{ height: '100%' }} />;
  const typingName = conversation
    ? conversation.typingName
    : displayNameOf({ nickname: getServerNickname(channel!.server_id, state.userId), ...state.userProfile }, 'You');
  const typeahead = draft.typeahead;
  const suggestions = typeahead?.suggestions ?? [];
  const hasSelection = focused && draft.selection.end > draft.selection.start;
  const rotating = draft.rotatingEmotePool[draft.rotatingEmoteIndex] ?? null;
  const placeholder = conversation ? conversation.placeholder : blocked ? 'Join this server to send messages' : `Message #${channel!.name}...`;

  return (
    <div
      data-chat-input
      onDragOver={(e) => {
        if (!blocked && e.dataTransfer.types.includes('Files')) e.preventDefault();
      }}
      onDrop={(e) => {
        if (blocked || e.dataTransfer.files.length === 0) return;
        e.preventDefault();
        addFiles(Array.from(e.dataTransfer.files));
      }}
      style={{ height: '100%', display: 'flex', flexDirection: 'column', justifyContent: 'flex-end', padding: 7, boxSizing: 'border-box', gap: 4 }}
    >
      <PendingFileCards />
      <style>{`[data-composer-editor]:empty::before { content: attr(data-placeholder); color: ${THEME.textMuted}; pointer-events: none; }`}</style>
      {state.channelDraft.trim() ? (
        <div data-typing-line style={{ color: THEME.textMuted, fontSize: 11, paddingLeft: 4 }}>{`${typingName} is typing...`}</div>
      ) : null}
      {reply ? (
        <div data-reply-banner style={{ display: 'flex', alignItems: 'center', gap: 8, padding: '4px 10px', borderRadius: 8, background: GLASS.card, color: THEME.subtext, fontSize: 12 }}>
          <span style={{ flex: 1, overflow: 'hidden', textOverflow: 'ellipsis', whiteSpace: 'nowrap' }}>
            <span data-reply-banner-title>{`Replying to ${reply.author}`}</span>{' '}
            <span data-reply-banner-text style={{ color: THEME.textMuted }}>{reply.text}</span>
          </span>
          <button type="button" aria-label="Cancel reply" onClick={reply.cancel} style={{ border: 0, background: 'transparent', color: THEME.text, cursor: 'pointer' }}>×</button>
        </div>
      ) : null}
      <div style={{ position: 'relative', display: 'flex', gap: 6, alignItems: 'flex-end' }}>
        {typeahead && suggestions.length > 0 ? createPortal(
          <div ref={listRef} role="listbox" aria-label="Emote suggestions" data-emote-typeahead style={{ position: 'fixed', ...above(typeahead.anchor ?? editorRect()), zIndex: 1100, minWidth: 220, maxHeight: 5 * 36 + 8, overflowY: 'auto', padding: 4, borderRadius: 10, background: GLASS.elevated, border: `1px solid ${GLASS.borderStrong}` }}>
            {suggestions.map((emote, index) => (
              <div
                key={emote.id}
                role="option"
                aria-selected={index === typeahead.selectedIndex}
                data-emote-suggestion={emote.name}
                onMouseDown={(e) => {
                  e.preventDefault();
                  applyEmoteSuggestion(emote.name);
                }}
                style={{ display: 'flex', alignItems: 'center', gap: 8, height: 36, padding: '0 8px', borderRadius: 8, cursor: 'pointer', background: index === typeahead.selectedIndex ? THEME.accentDim : 'transparent', color: THEME.text }}
              >
                <img src={sevenTvEmoteUrl(emote.id, '2x')} alt="" draggable={false} style={{ width: 28, height: 28, objectFit: 'contain' }} />
                <span>{`:${emote.name}:`}</span>
              </div>
            ))}
          </div>,
          document.body,
        ) : null}
        {hasSelection ? createPortal(
          <div role="toolbar" aria-label="Formatting" data-composer-toolbar style={{ position: 'fixed', ...above(editorRect()), zIndex: 1100, display: 'flex', gap: 2, padding: 2, borderRadius: 8, background: GLASS.elevated, border: `1px solid ${GLASS.borderStrong}` }}>
            {WRAPS.map((wrap) => (
              <button
                key={wrap.label}
                type="button"
                aria-label={wrap.name}
                title={wrap.name}
                onMouseDown={(e) => e.preventDefault()}
                onClick={() => applyComposerWrap(wrap.marker, wrap.marker)}
                style={{ minWidth: 28, height: 26, border: 0, borderRadius: 6, background: 'transparent', color: THEME.text, cursor: 'pointer', fontWeight: wrap.label.includes('B') ? 800 : 400, fontStyle: wrap.label.includes('I') ? 'italic' : 'normal' }}
              >
                {wrap.label}
              </button>
            ))}
          </div>,
          document.body,
        ) : null}
        <div
          ref={ref}
          role="textbox"
          aria-label="Message"
          aria-multiline="true"
          aria-disabled={blocked || undefined}
          aria-placeholder={placeholder}
          data-placeholder={placeholder}
          data-composer-editor
          contentEditable={!blocked}
          suppressContentEditableWarning
          spellCheck
          onFocus={() => setFocused(true)}
          onBlur={() => setFocused(false)}
          onInput={readEditor}
          onCompositionStart={() => {
            composing.current = true;
          }}
          onCompositionEnd={() => {
            composing.current = false;
            readEditor();
          }}
          onPaste={(e) => {
            e.preventDefault();
            const images = Array.from(e.clipboardData.files).filter((f) => f.type.startsWith('image/'));
            if (images.length > 0 && !blocked) addFiles(images);
            const text = e.clipboardData.getData('text/plain');
            if (!text) return;
            const el = ref.current;
            const offsets = el ? getSelectionOffsetsInEditable(el) : null;
            if (offsets) setComposerSelection(offsets);
            insertComposerText(text.replace(/\r\n?/g, '\n'));
          }}
          onDrop={(e) => {
            e.preventDefault();
            if (!blocked && e.dataTransfer.files.length > 0) {
              e.stopPropagation();
              addFiles(Array.from(e.dataTransfer.files));
            }
          }}
          onKeyDown={(e) => {
            const current = getComposerState().typeahead;
            if (current && current.suggestions.length > 0) {
              if (e.key === 'ArrowDown' || e.key === 'ArrowUp') {
                e.preventDefault();
                moveEmoteTypeaheadSelection(e.key === 'ArrowDown' ? 1 : -1);
                return;
              }
              if (e.key === 'Tab' || (e.key === 'Enter' && !e.nativeEvent.isComposing)) {
                e.preventDefault();
                const chosen = current.suggestions[current.selectedIndex];
                if (chosen) applyEmoteSuggestion(chosen.name);
                return;
              }
              if (e.key === 'Escape') {
                e.preventDefault();
                closeEmoteTypeahead();
                return;
              }
            }
            if (handleComposerKeyPress(e, send)) return;
            if (e.key === 'Enter' && e.shiftKey) {
              e.preventDefault();
              const el = ref.current;
              const offsets = el ? getSelectionOffsetsInEditable(el) : null;
              if (offsets) setComposerSelection(offsets);
              insertComposerText('\n');
            } else if (e.key === 'ArrowUp' && !conversation && !getMessagingState().channelDraft) {
              if (editLastOwnMessage()) e.preventDefault();
            } else if (e.key === 'Escape') {
              if (reply) reply.cancel();
              else if (getMessagingState().editDialog) setMessagingState({ editDialog: null });
            }
          }}
          style={{
            flex: 1,
            minHeight: INPUT_BASE_HEIGHT,
            maxHeight,
            overflowY: 'auto',
            boxSizing: 'border-box',
            padding: '11px 12px',
            borderRadius: 10,
            border: `1px solid ${GLASS.border}`,
            background: GLASS.input,
            color: blocked ? THEME.textMuted : THEME.text,
            font: 'inherit',
            fontSize: 14,
            lineHeight: '20px',
            whiteSpace: 'pre-wrap',
            overflowWrap: 'anywhere',
            outline: 'none',
            cursor: blocked ? 'not-allowed' : 'text',
          }}
        />
        <AttachButton disabled={blocked || pending.sending} height={INPUT_BASE_HEIGHT} onRefused={conversation?.refuseAttach} />
        <button
          type="button"
          aria-label="Emotes"
          data-composer-emote-button
          disabled={blocked}
          onClick={() => setPicker(true)}
          style={{ height: INPUT_BASE_HEIGHT, minWidth: 42, borderRadius: 10, border: `1px solid ${GLASS.border}`, background: GLASS.input, color: THEME.text, cursor: 'pointer', display: 'flex', alignItems: 'center', justifyContent: 'center' }}
        >
          {rotating ? <img src={sevenTvEmoteUrl(rotating.id, '2x')} alt="" draggable={false} style={{ width: 24, height: 24, objectFit: 'contain' }} /> : '🙂'}
        </button>
        <button
          type="button"
          aria-label="Send"
          disabled={(!state.channelDraft.trim() && pending.files.length === 0) || blocked || pending.sending}
          onClick={send}
          style={{ height: INPUT_BASE_HEIGHT, minWidth: 42, borderRadius: 10, border: 0, background: THEME.accent, color: THEME.headerText, cursor: 'pointer' }}
        >
          ➤
        </button>
      </div>
      {picker ? <EmotePickerDialog onPick={(text) => appendToActiveDraft(text)} onClose={() => setPicker(false)} /> : null}
    </div>
  );
}
