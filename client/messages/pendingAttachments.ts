// Files waiting in the composer and the send action that uploads them with the message.
import { useSyncExternalStore } from 'react';
import { loadBackend } from '../backend/loadBackend';
import { dialogs } from '../runtime/dialogs';
import { setShellData } from '../shell/shellData';
import {
  attachmentUploadLimit,
  checkAttachmentLimits,
  sendMessageWithAttachments,
  type AttachmentContext,
  type UploadPhase,
} from './attachments';
import { sendChannelText } from './messageActions';
import { getMessagingState, setMessagingState } from './messageStore';
import { MAX_MESSAGE_ATTACHMENTS, type EncryptedMessageAttachment } from './messageModel';
import { liveAccountTier } from '../economy/tokens';
import { billedServerType } from '../servers/catalog';
import { onAccountScopeEnd } from '../runtime/accountScope';

export interface PendingFile {
  key: string;
  file: File;
  phase: UploadPhase | 'waiting';
  /** How much of the file is encrypted, 0 to 1, while its phase is "encrypting". */
  encrypted?: number;
}

interface PendingState {
  files: PendingFile[];
  sending: boolean;
}

let state: PendingState = { files: [], sending: false };
let cancelled = false;
const listeners = new Set<() => void>();
let nextKey = 0;

function set(patch: Partial<PendingState>): void {
  state = { ...state, ...patch };
  setShellData({ pendingAttachmentCount: state.files.length });
  for (const listener of listeners) listener();
}

export function getPendingAttachments(): PendingState {
  return state;
}

export function usePendingAttachments(): PendingState {
  return useSyncExternalStore(
    (listener) => {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },
    () => state,
    () => state,
  );
}

export function addPendingFiles(files: Iterable<File>): void {
  if (state.sending) return;
  const added = [...files].map((file) => ({ key: `pending-${(nextKey += 1)}`, file, phase: 'waiting' as const }));
  if (added.length === 0) return;
  set({ files: [...state.files, ...added].slice(0, MAX_MESSAGE_ATTACHMENTS) });
}

export function removePendingFile(key: string): void {
  if (state.sending) return;
  set({ files: state.files.filter((f) => f.key !== key) });
}

export function clearPendingFiles(): void {
  cancelled = false;
  set({ files: [], sending: false });
}

onAccountScopeEnd(() => {
  cancelPendingUpload();
  clearPendingFiles();
});

/** Stops a running upload batch; what was uploaded is released. */
export function cancelPendingUpload(): void {
  if (state.sending) cancelled = true;
}

/** Overall progress of a running batch, 0 to 1, counting each file's finished phases. */
export function pendingProgress(files: ReadonlyArray<PendingFile>): number {
  if (files.length === 0) return 0;
  const weight: Record<PendingFile['phase'], number> = { waiting: 0, reserving: 0.05, encrypting: 0.1, uploading: 0.6, done: 1 };
  const of = (f: PendingFile) => weight[f.phase] + (f.phase === 'encrypting' ? 0.5 * Math.min(1, f.encrypted ?? 0) : 0);
  return files.reduce((sum, f) => sum + of(f), 0) / files.length;
}

async function uploadLimitFor(client: Awaited<ReturnType<typeof loadBackend>>, userId: string, serverId: string | null): Promise<number> {
  const [{ data: me }, server] = await Promise.all([
    client.from('users').select('tier, tier_expires_at').eq('auth_id', userId).maybeSingle(),
    serverId
      ? client.from('servers').select('server_type, billing_status, plan_expires_at').eq('id', Number(serverId)).maybeSingle()
      : Promise.resolve({ data: null }),
  ]);
  // The same reading as the Backend's reservation check: a lapsed key tier or an unpaid or lapsed plan counts as free.
  return attachmentUploadLimit(liveAccountTier(me as never), billedServerType(server.data as never), serverId != null);
}

/** Checks the limits, uploads the pending files and sends them with `send`; clears them once sent. */
async function sendPendingFiles(input: {
  userId: string;
  serverId: string | null;
  context: AttachmentContext;
  send: (attachments: EncryptedMessageAttachment[]) => Promise<string | number | null | undefined>;
}): Promise<boolean> {
  const files = state.files;
  if (files.length === 0 || state.sending) return false;
  const client = await loadBackend();
  const alert = checkAttachmentLimits(files.map((f) => f.file), await uploadLimitFor(client, input.userId, input.serverId));
  if (alert) {
    dialogs.showAlert(alert.title, alert.message);
    return false;
  }
  cancelled = false;
  set({ sending: true });
  const result = await sendMessageWithAttachments({
    client,
    files: files.map((f) => f.file),
    senderUserId: input.userId,
    context: input.context,
    isCancelled: () => cancelled,
    onProgress: (index, phase, encrypted) => set({ files: state.files.map((f, i) => (i === index ? { ...f, phase, encrypted } : f)) }),
    send: input.send,
    log: (text, error) => console.warn(`[Messages] ${text}`, error),
  });
  if (result.ok) {
    clearPendingFiles();
    return true;
  }
  cancelled = false;
  set({ sending: false, files: state.files.map((f) => ({ ...f, phase: 'waiting', encrypted: undefined })) });
  if (result.alert) dialogs.showAlert(result.alert.title, result.alert.message);
  return false;
}

/** The channel composer's send with files pending. */
export async function sendChannelMessageWithFiles(): Promise<void> {
  const messaging = getMessagingState();
  const userId = messaging.userId;
  const channel = messaging.selectedChannel;
  if (!userId || !channel) return;
  const serverId = messaging.selectedServerId ?? String(channel.server_id);
  const draft = messaging.channelDraft.trim();
  await sendPendingFiles({
    userId,
    serverId,
    context: { conversation: 'channel', serverId, channelId: String(channel.id) },
    send: async (attachments) => {
      setMessagingState({ channelDraft: '' });
      const stored = await sendChannelText(draft, { attachments, restoreInputOnFailure: !!draft });
      return stored?.id ?? null;
    },
  });
}

/** A one-to-one conversation's send with files pending; `clearDraft`/`restoreDraft` drive its input. */
export async function sendDirectMessageWithFiles(input: {
  userId: string;
  peerUserId: string;
  text: string;
  clearDraft: () => void;
  restoreDraft: (text: string) => void;
  sendDirectText: (userId: string, peerUserId: string, text: string, attachments: EncryptedMessageAttachment[]) => Promise<string | number | null>;
}): Promise<void> {
  const text = input.text.trim();
  await sendPendingFiles({
    userId: input.userId,
    serverId: null,
    context: { conversation: 'dm', recipientUserId: input.peerUserId },
    send: async (attachments) => {
      input.clearDraft();
      const id = await input.sendDirectText(input.userId, input.peerUserId, text, attachments);
      if (id == null && text) input.restoreDraft(text);
      return id;
    },
  });
}
