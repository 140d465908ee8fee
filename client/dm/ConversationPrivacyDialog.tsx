// The conversation privacy dialog of a one-to-one conversation: forward security on or off.

import { useEffect, useState, type CSSProperties } from 'react';
import { applySavedConversationPrivacy, fetchDmConversationPrivacy, saveDmConversationPrivacy } from '../crypto/dmPrivacy';
import { showAlert } from '../runtime/dialogs';
import { POPUP_Z_INDEX } from '../shell/Popup';
import { GLASS, THEME } from '../theme/tokens';

export const PRIVACY_TEXTS = {
  title: 'Conversation Privacy',
  section: 'MESSAGE HISTORY',
  subtitle: 'Forward security',
  on: 'New devices only see messages from when they joined',
  off: 'New devices can read full message history',
  hint: 'When enabled, web sessions and newly paired devices cannot decrypt older messages. Your primary app keeps access to history it already had.',
  cancel: 'Cancel',
  save: 'Save',
  savedTitle: 'Saved',
  savedMessage: 'Conversation privacy updated.',
  errorTitle: 'Error',
  errorDefault: 'Could not save privacy settings.',
} as const;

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
  display: 'inline-flex',
  alignItems: 'center',
  gap: 6,
});

function Spinner({ label }: { label: string }) {
  return (
    <span
      role="progressbar"
      aria-label={label}
      style={{ width: 14, height: 14, borderRadius: '50%', border: `2px solid ${THEME.subtext}`, borderTopColor: 'transparent', display: 'inline-block' }}
    />
  );
}

export function ConversationPrivacyDialog({
  peerUserId,
  peerName,
  devicePk,
  onClose,
}: {
  peerUserId: string;
  peerName: string;
  devicePk: number | null;
  onClose: () => void;
}) {
  const [enabled, setEnabled] = useState(false);
  const [loading, setLoading] = useState(true);
  const [saving, setSaving] = useState(false);

  useEffect(() => {
    let active = true;
    setLoading(true);
    void fetchDmConversationPrivacy(peerUserId, devicePk)
      .then((privacy) => {
        if (active) setEnabled(privacy.forward_encryption);
      })
      .finally(() => {
        if (active) setLoading(false);
      });
    return () => {
      active = false;
    };
  }, [peerUserId, devicePk]);

  const save = async () => {
    if (loading || saving) return;
    setSaving(true);
    try {
      const saved = await saveDmConversationPrivacy(peerUserId, enabled, devicePk);
      applySavedConversationPrivacy(peerUserId, saved);
      onClose();
      showAlert(PRIVACY_TEXTS.savedTitle, PRIVACY_TEXTS.savedMessage);
    } catch (error) {
      const message = error instanceof Error && error.message ? error.message : PRIVACY_TEXTS.errorDefault;
      showAlert(PRIVACY_TEXTS.errorTitle, message);
    } finally {
      setSaving(false);
    }
  };

  const saveDisabled = loading || saving;
  return (
    <div
      role="presentation"
      onMouseDown={(event) => {
        if (event.target === event.currentTarget) onClose();
      }}
      style={{ position: 'fixed', inset: 0, zIndex: POPUP_Z_INDEX + 2, display: 'flex', alignItems: 'center', justifyContent: 'center', background: 'rgba(0,0,0,0.45)' }}
    >
      <section
        role="dialog"
        aria-modal="true"
        aria-label={PRIVACY_TEXTS.title}
        style={{ width: 420, maxWidth: '92vw', padding: 20, borderRadius: 14, background: GLASS.elevated, border: `1px solid ${GLASS.border}`, color: THEME.text }}
      >
        <header style={{ display: 'flex', alignItems: 'flex-start', justifyContent: 'space-between' }}>
          <div>
            <h2 style={{ margin: 0, fontSize: 18, color: THEME.headerText }}>{PRIVACY_TEXTS.title}</h2>
            <div style={{ fontSize: 13, color: THEME.subtext, marginTop: 2 }}>{peerName}</div>
          </div>
          <button type="button" aria-label="Close" onClick={onClose} style={{ ...buttonStyle(false), padding: '2px 8px' }}>
            ×
          </button>
        </header>
        {loading ? (
          <div style={{ padding: '28px 0', display: 'flex', justifyContent: 'center' }}>
            <Spinner label="Loading" />
          </div>
        ) : (
          <div>
            <div style={{ fontSize: 12, fontWeight: 800, letterSpacing: 0.4, color: THEME.subtext, margin: '16px 0 4px' }}>{PRIVACY_TEXTS.section}</div>
            <div style={{ fontSize: 15, fontWeight: 700, color: THEME.headerText }}>{PRIVACY_TEXTS.subtitle}</div>
            <button
              type="button"
              role="switch"
              aria-checked={enabled}
              onClick={() => setEnabled((on) => !on)}
              style={{ ...buttonStyle(false), width: '100%', justifyContent: 'flex-start', margin: '10px 0', borderColor: enabled ? THEME.accent : GLASS.border }}
            >
              <span aria-hidden="true">{enabled ? '🔒' : '🔓'}</span>
              <span>{enabled ? PRIVACY_TEXTS.on : PRIVACY_TEXTS.off}</span>
            </button>
            <p style={{ fontSize: 12, color: THEME.subtext, margin: '4px 0 0' }}>{PRIVACY_TEXTS.hint}</p>
          </div>
        )}
        <footer style={{ display: 'flex', justifyContent: 'flex-end', gap: 8, marginTop: 18 }}>
          <button type="button" onClick={onClose} style={buttonStyle(false)}>
            {PRIVACY_TEXTS.cancel}
          </button>
          <button type="button" disabled={saveDisabled} onClick={() => void save()} style={buttonStyle(true, saveDisabled)}>
            {saving ? <Spinner label="Saving" /> : null}
            {PRIVACY_TEXTS.save}
          </button>
        </footer>
      </section>
    </div>
  );
}
