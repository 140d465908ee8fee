// The standalone channel screen (route /channel, parameters channelId and channelName): one channel's newest
// messages, older pages near the top, live inserts, and a simple composer with optimistic sends.

import { useCallback, useEffect, useRef, useState } from 'react';
import type { RealtimeChannel } from '@supabase/supabase-js';
import { loadBackend } from '../backend/loadBackend';
import { prepareChannelForMls, sendChannelMessageWithMls } from '../crypto/channelMls';
import { dialogs } from '../runtime/dialogs';
import { useRouteParams } from '../runtime/navigation';
import { GLASS, THEME } from '../theme/tokens';
import { hydrateChannelMessage, hydrateChannelSidechainEvent } from '../messages/channelMessaging';
import {
  LEGACY_CIPHERTEXT_PLACEHOLDER,
  applyChannelSidechainEvents,
  buildChannelDisplayMessages,
  buildLocalMessageId,
  getChannelSidechainRootMessageId,
  getMessageContent,
  getMessageSenderId,
  isChannelJoinDivider,
  isChannelSidechainEventMessage,
  mergeInsertedChannelRow,
  mergeMessagesAscending,
  messagePageSize,
  type MessageRecord,
} from '../messages/messageModel';
import { displayItemKey, topHistoryLoadThreshold } from './LiveMessagePanelView';
import { VirtualMessageList } from './VirtualMessageList';

const LIST_PADDING = { top: 8, bottom: 8 };

async function hydrateRows(rows: MessageRecord[], known: MessageRecord[], owner: string): Promise<MessageRecord[]> {
  const roots: MessageRecord[] = [];
  for (const row of rows.filter((r) => !isChannelSidechainEventMessage(r))) roots.push(await hydrateChannelMessage(row, owner));
  const byId = new Map([...known, ...roots].map((r) => [String(r.id), r]));
  const events = await Promise.all(
    rows.filter(isChannelSidechainEventMessage).map((e) => hydrateChannelSidechainEvent(e, byId.get(getChannelSidechainRootMessageId(e) ?? ''))),
  );
  return [...roots, ...events];
}

export function StandaloneChannelScreen() {
  const params = useRouteParams();
  const channelId = params.channelId ?? '';
  const channelName = params.channelName ?? '';
  const [user, setUser] = useState<{ id: string; email: string | null } | null>(null);
  const [serverId, setServerId] = useState<number | null>(null);
  const [joinedAt, setJoinedAt] = useState<string | null>(null);
  const [messages, setMessages] = useState<MessageRecord[]>([]);
  const [hasMore, setHasMore] = useState(false);
  const [draft, setDraft] = useState('');
  const [atBottom, setAtBottom] = useState(true);
  const loadingOlder = useRef(false);
  const messagesRef = useRef(messages);
  messagesRef.current = messages;

  useEffect(() => {
    if (!channelId) return;
    let active = true;
    let subscription: RealtimeChannel | null = null;
    void (async () => {
      const client = await loadBackend();
      const { data: auth } = await client.auth.getUser();
      const me = auth?.user;
      if (!me || !active) return;
      setUser({ id: me.id, email: me.email ?? null });
      const { data: channel } = await client.from('channels').select('server_id, servers(forward_encryption)').eq('id', Number(channelId)).maybeSingle();
      const row = channel as { server_id?: number; servers?: { forward_encryption?: boolean } | null } | null;
      const server = row?.server_id ?? null;
      setServerId(server);
      if (server != null && row?.servers?.forward_encryption) {
        const { data: member } = await client.from('server_members').select('created_at').eq('server_id', server).eq('user_id', me.id).maybeSingle();
        if (active) setJoinedAt((member as { created_at?: string } | null)?.created_at ?? null);
      }
      if (server != null) {
        await prepareChannelForMls({ userId: me.id, serverId: server, channelId }).catch((error) => console.warn('[MLS] Channel MLS preparation skipped', error));
      }
      const { data } = await client.from('messages').select('*').eq('channel_id', Number(channelId)).order('created_at', { ascending: false }).limit(messagePageSize);
      const page = (data ?? []) as MessageRecord[];
      const hydrated = await hydrateRows(page, [], me.id);
      if (!active) return;
      setMessages(applyChannelSidechainEvents(mergeMessagesAscending([], hydrated)));
      setHasMore(page.length === messagePageSize);
      subscription = client
        .channel(`messages:${channelId}`)
        .on('postgres_changes', { event: 'INSERT', schema: 'public', table: 'messages', filter: `channel_id=eq.${channelId}` }, (payload) => {
          void (async () => {
            const inserted = payload.new as MessageRecord;
            const [one] = await hydrateRows([inserted], messagesRef.current, me.id);
            setMessages((list) => mergeInsertedChannelRow(list, one, me.id).list);
          })();
        })
        .subscribe();
    })();
    return () => {
      active = false;
      if (subscription) void loadBackend().then((client) => client.removeChannel(subscription!));
    };
  }, [channelId]);

  const loadOlder = useCallback(async () => {
    if (loadingOlder.current || !hasMore || !user) return;
    const oldest = messagesRef.current.find((m) => !isChannelSidechainEventMessage(m))?.created_at;
    if (!oldest) return;
    loadingOlder.current = true;
    try {
      const client = await loadBackend();
      const { data, error } = await client
        .from('messages')
        .select('*')
        .eq('channel_id', Number(channelId))
        .lt('created_at', oldest)
        .order('created_at', { ascending: false })
        .limit(messagePageSize);
      if (error) throw error;
      const page = (data ?? []) as MessageRecord[];
      const hydrated = await hydrateRows(page, messagesRef.current, user.id);
      setMessages((list) => applyChannelSidechainEvents(mergeMessagesAscending(list, hydrated)));
      setHasMore(page.length === messagePageSize);
    } catch (error) {
      console.warn('[Messages] Failed to load older channel messages', error);
    } finally {
      loadingOlder.current = false;
    }
  }, [channelId, hasMore, user]);

  const sendText = async (text: string, existingLocalId?: string) => {
    if (!user || !text.trim()) return;
    if (serverId == null) {
      dialogs.showAlert('Message failed', 'Channel server context is missing.');
      return;
    }
    const localId = existingLocalId ?? buildLocalMessageId('channel');
    const optimistic: MessageRecord = {
      id: localId,
      ui_key: localId,
      channel_id: channelId,
      sender_id: user.id,
      resolved_sender_user_id: user.id,
      ciphertext: LEGACY_CIPHERTEXT_PLACEHOLDER,
      plaintext_resolved: text,
      created_at: new Date().toISOString(),
      username: user.email?.split('@')[0] || 'you',
      local_status: 'sending',
      local_error: null,
    };
    setMessages((list) => mergeMessagesAscending(list.filter((m) => m.id !== localId), [optimistic]));
    setAtBottom(true);
    try {
      const { row } = await sendChannelMessageWithMls({ senderUserId: user.id, serverId, channelId, plaintext: text });
      setMessages((list) => {
        const echoed = list.find((m) => String(m.id) === String(row.id));
        const rest = list.filter((m) => m.id !== localId && String(m.id) !== String(row.id));
        return mergeMessagesAscending(rest, [{ ...(row as MessageRecord), ui_key: echoed?.ui_key ?? localId, username: optimistic.username, local_status: 'sent' }]);
      });
    } catch (error) {
      const message = (error as { message?: string })?.message || 'Unknown Supabase insert error';
      setMessages((list) => list.map((m) => (m.id === localId ? { ...m, local_status: 'failed', local_error: message } : m)));
      setDraft(text);
      dialogs.showAlert('Message failed', message);
    }
  };

  const items = buildChannelDisplayMessages(messages, joinedAt);
  return (
    <div data-standalone-channel style={{ position: 'relative', height: '100%', display: 'flex', flexDirection: 'column', color: THEME.text, fontFamily: THEME.fontFamily }}>
      <header style={{ padding: '10px 14px', borderBottom: `1px solid ${GLASS.divider}`, fontWeight: 800, color: THEME.headerText }}>#{channelName}</header>
      <VirtualMessageList
        items={items}
        itemKey={displayItemKey}
        conversationKey={`channel:${channelId}`}
        stickToBottom={atBottom}
        onScrollPosition={({ scrollTop, nearBottom }) => {
          setAtBottom(nearBottom);
          if (scrollTop <= topHistoryLoadThreshold) void loadOlder();
        }}
        padding={LIST_PADDING}
        listProps={{ 'data-message-list': true }}
        style={{ flex: 1, padding: '0 14px' }}
        renderItem={(item) =>
          isChannelJoinDivider(item) ? (
            <div data-join-divider style={{ textAlign: 'center', color: THEME.textMuted, fontSize: 12, padding: 8 }}>
              Messages before you joined are encrypted and not visible — this is by design.
            </div>
          ) : (
            <div data-message-id={String(item.id)} style={{ padding: '4px 0' }}>
              <strong style={{ color: THEME.headerText, fontSize: 13 }}>{item.display_name || item.username || (getMessageSenderId(item) === user?.id ? 'you' : 'unknown')}</strong>
              <div data-message-text style={{ whiteSpace: 'pre-wrap', fontSize: 14 }}>{getMessageContent(item)}</div>
              {item.local_status === 'sending' ? <div style={{ color: THEME.textMuted, fontSize: 11 }}>Sending...</div> : null}
              {item.local_status === 'failed' ? (
                <button type="button" onClick={() => void sendText(getMessageContent(item), String(item.id))} style={{ border: 0, background: 'transparent', color: THEME.danger, fontSize: 11, padding: 0, cursor: 'pointer' }}>
                  Failed to send - tap to retry
                </button>
              ) : null}
            </div>
          )
        }
      />
      {!atBottom ? (
        <button type="button" onClick={() => setAtBottom(true)} style={{ position: 'absolute', right: 16, bottom: 70, borderRadius: 14, padding: '4px 10px', border: `1px solid ${GLASS.borderStrong}`, background: GLASS.elevated, color: THEME.text }}>
          ↓ Newest
        </button>
      ) : null}
      <form
        style={{ padding: 8, borderTop: `1px solid ${GLASS.divider}` }}
        onSubmit={(event) => {
          event.preventDefault();
          const text = draft.trim();
          if (!text) return;
          setDraft('');
          void sendText(text);
        }}
      >
        <input
          aria-label="Message"
          placeholder={`Message # ${channelName}`}
          value={draft}
          onChange={(e) => setDraft(e.target.value)}
          style={{ width: '100%', boxSizing: 'border-box', height: 40, padding: '0 12px', borderRadius: 10, border: `1px solid ${GLASS.border}`, background: GLASS.input, color: THEME.text }}
        />
      </form>
    </div>
  );
}
