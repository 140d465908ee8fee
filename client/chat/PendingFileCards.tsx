// The files waiting in a composer: a card per file (name, size or upload phase, remove), the batch's progress
// and a cancel button while it uploads; and the button that picks files.
import { useRef } from 'react';
import { GLASS, THEME } from '../theme/tokens';
import { formatAttachmentSize } from '../messages/attachments';
import {
  addPendingFiles,
  cancelPendingUpload,
  pendingProgress,
  removePendingFile,
  usePendingAttachments,
  type PendingFile,
} from '../messages/pendingAttachments';

function phaseText(p: PendingFile): string {
  return p.phase === 'encrypting' && p.encrypted != null ? `encrypting ${Math.floor(p.encrypted * 100)}%` : p.phase;
}

export function PendingFileCards() {
  const pending = usePendingAttachments();
  if (pending.files.length === 0) return null;
  return (
    <div data-pending-files style={{ display: 'flex', flexWrap: 'wrap', gap: 6, alignItems: 'center' }}>
      {pending.files.map((p) => (
        <div key={p.key} data-pending-file={p.file.name} data-phase={p.phase} style={{ display: 'flex', alignItems: 'center', gap: 6, padding: '4px 8px', borderRadius: 8, background: GLASS.card, border: `1px solid ${GLASS.border}`, fontSize: 12, color: THEME.text, maxWidth: 220 }}>
          <span style={{ overflow: 'hidden', textOverflow: 'ellipsis', whiteSpace: 'nowrap' }}>{p.file.name || 'attachment'}</span>
          <span style={{ color: THEME.textMuted }}>{pending.sending && p.phase !== 'waiting' ? phaseText(p) : formatAttachmentSize(p.file.size)}</span>
          {!pending.sending ? (
            <button type="button" aria-label={`Remove ${p.file.name}`} onClick={() => removePendingFile(p.key)} style={{ border: 0, background: 'transparent', color: THEME.text, cursor: 'pointer' }}>×</button>
          ) : null}
        </div>
      ))}
      {pending.sending ? (
        <>
          <progress data-upload-progress value={pendingProgress(pending.files)} max={1} style={{ width: 120 }} />
          <button type="button" data-cancel-upload onClick={cancelPendingUpload} style={{ border: 0, background: 'transparent', color: THEME.danger, cursor: 'pointer', fontSize: 12 }}>Cancel</button>
        </>
      ) : null}
    </div>
  );
}

export function AttachButton({ disabled, height, onRefused }: { disabled?: boolean; height: number; onRefused?: () => boolean }) {
  const input = useRef<HTMLInputElement | null>(null);
  return (
    <>
      <input
        ref={input}
        type="file"
        multiple
        hidden
        data-attach-input
        onChange={(e) => {
          if (e.target.files) addPendingFiles(Array.from(e.target.files));
          e.target.value = '';
        }}
      />
      <button
        type="button"
        aria-label="Attach files"
        data-composer-attach-button
        disabled={disabled}
        onClick={() => {
          if (onRefused?.()) return;
          input.current?.click();
        }}
        style={{ height, minWidth: 42, borderRadius: 10, border: `1px solid ${GLASS.border}`, background: GLASS.input, color: THEME.text, cursor: 'pointer' }}
      >
        +
      </button>
    </>
  );
}
