// The shell's create-channel dialog (`openCreateChannelModal` opens it with a type, an empty name and the
// private switch off; `handleCreateChannel` submits it).

import { useEffect, useRef, useState, type CSSProperties } from 'react';
import { GLASS, THEME, webBlur } from '../theme/tokens';
import { POPUP_Z_INDEX } from '../shell/Popup';
import { CHANNEL_TYPES, type ChannelRecord, type ChannelType } from './channelModel';
import { getChannelsState, handleCreateChannel } from './channelService';

const ICONS: Record<ChannelType, string> = { text: '#', voice: '🔊', forum: '💬' };

const labelStyle: CSSProperties = { fontSize: 12, fontWeight: 800, letterSpacing: 0.4, color: THEME.subtext, margin: '14px 0 6px' };
const buttonStyle = (primary: boolean, disabled = false): CSSProperties => ({
  padding: '9px 16px',
  borderRadius: 8,
  border: primary ? 'none' : `1px solid ${GLASS.border}`,
  background: primary ? THEME.accent : 'transparent',
  color: THEME.headerText,
  fontWeight: 700,
  fontSize: 14,
  cursor: disabled ? 'default' : 'pointer',
  opacity: disabled ? 0.5 : 1,
});

export function CreateChannelDialog({
  serverId,
  serverName,
  initialType = 'text',
  onClose,
  onCreated,
}: {
  serverId: string | number | null;
  serverName: string;
  initialType?: ChannelType;
  onClose: () => void;
  onCreated: (created: ChannelRecord | null, channels: ChannelRecord[]) => void;
}) {
  const [type, setType] = useState<ChannelType>(initialType);
  const [name, setName] = useState('');
  const [isPrivate, setPrivate] = useState(false);
  const [submitting, setSubmitting] = useState(false);
  const input = useRef<HTMLInputElement | null>(null);

  useEffect(() => {
    input.current?.focus();
    const onKey = (event: KeyboardEvent) => {
      if (event.key === 'Escape') onClose();
    };
    document.addEventListener('keydown', onKey);
    return () => document.removeEventListener('keydown', onKey);
  }, [onClose]);

  const canSubmit = name.trim().length > 0 && !submitting && !isPrivate;

  const submit = async () => {
    if (serverId == null || submitting) return;
    setSubmitting(true);
    try {
      const created = await handleCreateChannel({ serverId, name, type, isPrivate });
      if (created) {
        setName('');
        onClose();
        onCreated(created, getChannelsState().channels);
      }
    } finally {
      setSubmitting(false);
    }
  };

  return (
    <div
      role="presentation"
      onMouseDown={(event) => {
        if (event.target === event.currentTarget) onClose();
      }}
      style={{ position: 'fixed', inset: 0, zIndex: POPUP_Z_INDEX + 2, display: 'flex', alignItems: 'center', justifyContent: 'center', background: 'rgba(0,0,0,0.45)' }}
    >
      <form
        role="dialog"
        aria-modal="true"
        aria-labelledby="create-channel-title"
        data-create-channel-dialog
        onSubmit={(event) => {
          event.preventDefault();
          if (canSubmit) void submit();
        }}
        style={{
          width: 440,
          maxWidth: 'calc(100vw - 32px)',
          padding: 20,
          borderRadius: 14,
          background: GLASS.elevated,
          border: `1px solid ${GLASS.borderStrong}`,
          color: THEME.text,
          fontFamily: THEME.fontFamily,
          ...webBlur,
        }}
      >
        <div style={{ display: 'flex', justifyContent: 'space-between', alignItems: 'flex-start' }}>
          <div>
            <h2 id="create-channel-title" style={{ margin: 0, fontSize: 20, color: THEME.headerText }}>Create Channel</h2>
            <div style={{ fontSize: 13, color: THEME.subtext, marginTop: 2 }}>{`in ${serverName}`}</div>
          </div>
          <button type="button" aria-label="Close" onClick={onClose} style={{ ...buttonStyle(false), border: 'none', padding: 4 }}>
            ✕
          </button>
        </div>

        <div style={labelStyle}>Channel Type</div>
        <div role="radiogroup" aria-label="Channel Type">
          {CHANNEL_TYPES.map((option) => (
            <label
              key={option.value}
              style={{
                display: 'flex',
                alignItems: 'center',
                gap: 10,
                padding: '8px 10px',
                marginBottom: 6,
                borderRadius: 8,
                cursor: 'pointer',
                background: type === option.value ? GLASS.tint : GLASS.card,
                border: `1px solid ${type === option.value ? THEME.accentBorder : GLASS.border}`,
              }}
            >
              <span aria-hidden="true" style={{ width: 20, textAlign: 'center', color: THEME.subtext }}>{ICONS[option.value]}</span>
              <span style={{ flex: 1 }}>
                <span style={{ display: 'block', fontWeight: 700, color: THEME.headerText }}>{option.label}</span>
                <span style={{ display: 'block', fontSize: 12, color: THEME.subtext }}>{option.description}</span>
              </span>
              <input type="radio" name="channel-type" value={option.value} checked={type === option.value} onChange={() => setType(option.value)} />
            </label>
          ))}
        </div>

        <label htmlFor="create-channel-name" style={{ ...labelStyle, display: 'block' }}>Channel Name</label>
        <div style={{ display: 'flex', alignItems: 'center', gap: 8, padding: '0 10px', borderRadius: 8, background: GLASS.input, border: `1px solid ${GLASS.border}` }}>
          <span aria-hidden="true" style={{ color: THEME.subtext }}>{ICONS[type]}</span>
          <input
            id="create-channel-name"
            ref={input}
            value={name}
            maxLength={32}
            placeholder="new-channel"
            autoCapitalize="none"
            autoCorrect="off"
            spellCheck={false}
            onChange={(event) => setName(event.target.value)}
            style={{ flex: 1, padding: '9px 0', border: 'none', outline: 'none', background: 'transparent', color: THEME.text, fontSize: 14 }}
          />
        </div>

        <div style={{ display: 'flex', alignItems: 'center', gap: 12, marginTop: 16 }}>
          <div style={{ flex: 1 }}>
            <div style={{ fontWeight: 700, color: THEME.headerText }}>Private Channel</div>
            <div style={{ fontSize: 12, color: THEME.subtext }}>Only selected members and roles will be able to view this channel.</div>
          </div>
          <input type="checkbox" role="switch" aria-label="Private Channel" checked={isPrivate} onChange={(event) => setPrivate(event.target.checked)} />
        </div>
        {isPrivate ? <div style={{ fontSize: 12, color: THEME.accent, marginTop: 6 }}>Private channel permissions are coming soon.</div> : null}

        <div style={{ display: 'flex', justifyContent: 'flex-end', gap: 8, marginTop: 20 }}>
          <button type="button" style={buttonStyle(false)} onClick={onClose}>Cancel</button>
          <button type="submit" disabled={!canSubmit} style={buttonStyle(true, !canSubmit)}>
            {submitting ? 'Creating...' : 'Create Channel'}
          </button>
        </div>
      </form>
    </div>
  );
}
