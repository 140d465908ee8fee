// Attachment chips under a message: each decrypted locally for an inline preview, a viewer on click, downloads.
import { useEffect, useState } from 'react';
import { createPortal } from 'react-dom';
import { loadBackend } from '../backend/loadBackend';
import { GLASS, THEME } from '../theme/tokens';
import {
  attachmentKind,
  downloadAndDecryptMessageAttachment,
  formatAttachmentSize,
  isDownloadableAttachment,
  openDecryptedAttachment,
  TEXT_PREVIEW_CHARS,
  TEXT_VIEWER_CHARS,
  type AttachmentKind,
} from '../messages/attachments';
import type { EncryptedMessageAttachment } from '../messages/messageModel';

const ICONS: Record<AttachmentKind, string> = { image: '🖼', video: '🎞', audio: '🎵', pdf: '📄', text: '📝', file: '📎' };

interface Preview {
  url: string;
  text?: string;
}

async function decrypt(attachment: EncryptedMessageAttachment): Promise<Blob> {
  return downloadAndDecryptMessageAttachment(await loadBackend(), attachment);
}

function PreviewBody({ kind, preview, name, viewer }: { kind: AttachmentKind; preview: Preview; name: string; viewer?: boolean }) {
  const box = viewer ? { maxWidth: '80vw', maxHeight: '70vh' } : { maxWidth: 280, maxHeight: 200 };
  if (kind === 'image') return <img data-attachment-image src={preview.url} alt={name} style={{ ...box, display: 'block', borderRadius: 6 }} />;
  if (kind === 'video') return <video src={preview.url} controls autoPlay={viewer} style={{ ...box, display: 'block' }} />;
  if (kind === 'audio') return <audio src={preview.url} controls autoPlay={viewer} />;
  if (kind === 'pdf') return <iframe title={name} src={preview.url} sandbox="" style={{ width: viewer ? '80vw' : 280, height: viewer ? '70vh' : 200, border: 0, background: '#fff' }} />;
  if (kind === 'text') {
    const text = preview.text ?? '';
    const shown = viewer ? text.slice(0, TEXT_VIEWER_CHARS) : text.slice(0, TEXT_PREVIEW_CHARS).split('\n').slice(0, 10).join('\n');
    return <pre data-attachment-text style={{ ...box, margin: 0, overflow: 'auto', whiteSpace: 'pre-wrap', fontSize: 12, color: THEME.text }}>{shown}</pre>;
  }
  return null;
}

function AttachmentChip({ attachment }: { attachment: EncryptedMessageAttachment }) {
  const kind = attachmentKind(attachment);
  const [preview, setPreview] = useState<Preview | null>(null);
  const [busy, setBusy] = useState(false);
  const [viewer, setViewer] = useState<Preview | null | 'file'>(null);

  useEffect(() => {
    if (kind === 'file') return undefined;
    let alive = true;
    let url: string | null = null;
    decrypt(attachment)
      .then(async (blob) => {
        const text = kind === 'text' ? (await blob.text()).slice(0, TEXT_VIEWER_CHARS) : undefined;
        url = URL.createObjectURL(blob);
        if (alive) setPreview({ url, text });
        else URL.revokeObjectURL(url);
      })
      .catch((error) => console.warn('Failed to preview encrypted attachment', error));
    return () => {
      alive = false;
      if (url) URL.revokeObjectURL(url);
    };
  }, [attachment.id, attachment.storage_path, attachment.key_base64, kind]);

  const download = async () => {
    setBusy(true);
    try {
      openDecryptedAttachment(await decrypt(attachment), attachment.name);
    } catch (error) {
      console.warn('Failed to download encrypted attachment', error);
    } finally {
      setBusy(false);
    }
  };

  const size = formatAttachmentSize(attachment.size);
  return (
    <div data-attachment-chip={attachment.name} data-attachment-kind={kind} aria-busy={busy || undefined} style={{ display: 'inline-flex', flexDirection: 'column', gap: 4, padding: 6, borderRadius: 8, background: GLASS.card, border: `1px solid ${GLASS.border}`, maxWidth: 300, opacity: busy ? 0.6 : 1 }}>
      {kind !== 'file' ? (
        <div role="button" tabIndex={0} onClick={() => setViewer(preview)} style={{ cursor: 'pointer' }}>
          {preview ? <PreviewBody kind={kind} preview={preview} name={attachment.name} /> : <span style={{ color: THEME.textMuted, fontSize: 12 }}>Decrypting preview...</span>}
        </div>
      ) : null}
      <div style={{ display: 'flex', alignItems: 'center', gap: 6, fontSize: 12 }}>
        <span aria-hidden onClick={() => setViewer(kind === 'file' ? 'file' : preview)} style={{ cursor: 'pointer' }}>{ICONS[kind]}</span>
        <span onClick={() => setViewer(kind === 'file' ? 'file' : preview)} style={{ flex: 1, overflow: 'hidden', textOverflow: 'ellipsis', whiteSpace: 'nowrap', color: THEME.text, cursor: 'pointer' }}>{attachment.name}</span>
        <span data-attachment-size style={{ color: THEME.textMuted }}>{size}</span>
        <button type="button" aria-label={`Download ${attachment.name}`} data-attachment-download disabled={busy} onClick={() => void download()} style={{ border: 0, background: 'transparent', color: THEME.text, cursor: 'pointer' }}>⬇</button>
      </div>
      {viewer ? createPortal(
        <div role="dialog" aria-label={attachment.name} data-attachment-viewer onClick={() => setViewer(null)} style={{ position: 'fixed', inset: 0, zIndex: 1200, background: 'rgba(0,0,0,0.7)', display: 'flex', alignItems: 'center', justifyContent: 'center' }}>
          <div onClick={(e) => e.stopPropagation()} style={{ display: 'flex', flexDirection: 'column', gap: 8, padding: 12, borderRadius: 10, background: GLASS.elevated, color: THEME.text }}>
            <div style={{ display: 'flex', alignItems: 'center', gap: 8 }}>
              <strong style={{ flex: 1 }}>{attachment.name}</strong>
              <span style={{ color: THEME.textMuted }}>{size}</span>
              <button type="button" aria-label={`Download ${attachment.name}`} disabled={busy} onClick={() => void download()} style={{ border: 0, background: 'transparent', color: THEME.text, cursor: 'pointer' }}>⬇</button>
              <button type="button" aria-label="Close" onClick={() => setViewer(null)} style={{ border: 0, background: 'transparent', color: THEME.text, cursor: 'pointer' }}>x</button>
            </div>
            {viewer === 'file' ? (
              <div>
                <div>Preview unavailable</div>
                <div style={{ color: THEME.textMuted }}>This file type cannot be displayed inline yet. Use the download button to save it.</div>
              </div>
            ) : (
              <PreviewBody kind={kind} preview={viewer} name={attachment.name} viewer />
            )}
          </div>
        </div>,
        document.body,
      ) : null}
    </div>
  );
}

/** The message's attachments that point into its sender's own folder. */
export function AttachmentChips({ attachments, senderUserId }: { attachments: ReadonlyArray<EncryptedMessageAttachment>; senderUserId: string | null | undefined }) {
  const shown = attachments.filter((a) => isDownloadableAttachment(a, senderUserId));
  if (shown.length === 0) return null;
  return (
    <div data-attachment-chips style={{ display: 'flex', flexWrap: 'wrap', gap: 6, marginTop: 4 }}>
      {shown.map((a) => <AttachmentChip key={a.id} attachment={a} />)}
    </div>
  );
}
