// The emote picker (dialog "Emotes"): popular emotes with an empty search, prefix search otherwise, a grid of eight
// columns. Picking hands ":" + name + ": " and the emote to the caller and closes.

import { useEffect, useRef, useState } from 'react';
import { createPortal } from 'react-dom';
import { GLASS, THEME } from '../theme/tokens';
import { getPopularSevenTvEmotes, searchSevenTvPublicEmotesByPrefix, sevenTvEmoteUrl, type Emote } from './sevenTv';
import { rememberEmote } from './emoteAddresses';

export const EMOTE_PICKER_COUNT = 96;
const SEARCH_DELAY_MS = 120;

type PickerState = { status: 'loading' } | { status: 'error'; message: string } | { status: 'ready'; emotes: Emote[] };

export function EmotePickerDialog({ onPick, onClose }: { onPick: (text: string, emote: Emote) => void; onClose: () => void }) {
  const [search, setSearch] = useState('');
  const [view, setView] = useState<PickerState>({ status: 'loading' });
  const panel = useRef<HTMLDivElement | null>(null);

  useEffect(() => {
    let live = true;
    setView({ status: 'loading' });
    const run = () =>
      (search.trim() ? searchSevenTvPublicEmotesByPrefix(search, EMOTE_PICKER_COUNT) : getPopularSevenTvEmotes(EMOTE_PICKER_COUNT)).then(
        (emotes) => live && setView({ status: 'ready', emotes }),
        (error: unknown) => live && setView({ status: 'error', message: error instanceof Error ? error.message : String(error) }),
      );
    const timer = setTimeout(run, search.trim() ? SEARCH_DELAY_MS : 0);
    return () => {
      live = false;
      clearTimeout(timer);
    };
  }, [search]);

  useEffect(() => {
    const onKey = (event: KeyboardEvent) => event.key === 'Escape' && onClose();
    const onDown = (event: MouseEvent) => {
      if (panel.current && event.target instanceof Node && !panel.current.contains(event.target)) onClose();
    };
    document.addEventListener('keydown', onKey);
    document.addEventListener('mousedown', onDown);
    return () => {
      document.removeEventListener('keydown', onKey);
      document.removeEventListener('mousedown', onDown);
    };
  }, [onClose]);

  const pick = (emote: Emote) => {
    rememberEmote(emote);
    onPick(`:${emote.name}: `, emote);
    onClose();
  };

  // On the page body: panels of the shell are stacking contexts of their own.
  return createPortal(
    <div data-emote-picker-backdrop style={{ position: 'fixed', inset: 0, zIndex: 1300, display: 'flex', alignItems: 'center', justifyContent: 'center', background: 'rgba(0,0,0,0.35)' }}>
      <div ref={panel} role="dialog" aria-modal="true" aria-label="Emotes" data-emote-picker style={{ width: 8 * 48 + 7 * 4 + 28, maxWidth: '94vw', maxHeight: '80vh', display: 'flex', flexDirection: 'column', gap: 10, padding: 14, borderRadius: 14, background: GLASS.elevated, border: `1px solid ${GLASS.borderStrong}`, color: THEME.text, boxSizing: 'border-box' }}>
        <div style={{ display: 'flex', alignItems: 'center' }}>
          <strong style={{ flex: 1, color: THEME.headerText, fontSize: 16 }}>Emotes</strong>
          <button type="button" aria-label="Close" onClick={onClose} style={{ border: 0, background: 'transparent', color: THEME.text, cursor: 'pointer', fontSize: 18 }}>×</button>
        </div>
        <input
          autoFocus
          aria-label="Search emotes"
          placeholder="Search 7TV global emotes…"
          value={search}
          maxLength={64}
          onChange={(e) => setSearch(e.target.value)}
          style={{ height: 34, padding: '0 10px', borderRadius: 8, border: `1px solid ${GLASS.border}`, background: GLASS.input, color: THEME.text }}
        />
        <div style={{ overflowY: 'auto', minHeight: 120 }}>
          {view.status === 'loading' ? (
            <div data-emote-picker-loading style={{ color: THEME.textMuted, padding: 8 }}>Loading…</div>
          ) : view.status === 'error' ? (
            <div data-emote-picker-error style={{ padding: 8 }}>
              <div style={{ color: THEME.danger, fontWeight: 700 }}>Failed to load emotes.</div>
              <div style={{ color: THEME.textMuted, fontSize: 12, display: '-webkit-box', WebkitLineClamp: 3, WebkitBoxOrient: 'vertical', overflow: 'hidden' }}>{view.message}</div>
            </div>
          ) : (
            <div data-emote-grid style={{ display: 'grid', gridTemplateColumns: 'repeat(8, 48px)', gap: 4 }}>
              {view.emotes.map((emote) => (
                <button key={emote.id} type="button" aria-label={emote.name} title={`:${emote.name}:`} onClick={() => pick(emote)} style={{ width: 48, height: 48, padding: 4, border: 0, borderRadius: 8, background: 'transparent', cursor: 'pointer' }}>
                  <img src={sevenTvEmoteUrl(emote.id, '2x')} alt={emote.name} loading="lazy" draggable={false} style={{ width: 40, height: 40, objectFit: 'contain' }} />
                </button>
              ))}
            </div>
          )}
        </div>
      </div>
    </div>,
    document.body,
  );
}
