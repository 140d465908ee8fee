// Pop-up panels: placed in a rectangle, attached to its top or bottom edge, sliding in and out from that edge.
// A click outside closes the open pop-up unless it lands on a control marked as a pop-up trigger; Escape closes it.

import { useEffect, useLayoutEffect, useRef, useState, type CSSProperties, type ReactNode } from 'react';
import { createPortal } from 'react-dom';
import { GLASS, THEME, webBlur } from '../theme/tokens';
import type { Rect } from './layout/computePositions';

export const POPUP_Z_INDEX = 1190;
export const POPUP_SLIDE_IN_MS = 260;
export const POPUP_SLIDE_OUT_MS = 230;
export const POPUP_UNMEASURED_H = 400;
export const POPUP_TRIGGER_ATTRIBUTE = 'data-halvane-popup-trigger';
export const CONTEXT_MENU_ATTRIBUTE = 'data-halvane-context-menu';

/** A click counts as outside when it is neither inside the pop-up nor on a pop-up trigger. */
export function isOutsideClick(target: EventTarget | null, popup: Element | null): boolean {
  if (!(target instanceof Element)) return true;
  if (popup && popup.contains(target)) return false;
  return !target.closest(`[${POPUP_TRIGGER_ATTRIBUTE}]`);
}

/** Closes on a press outside `ref` (trigger controls excepted) and on Escape, while `active`. */
export function useDismiss(active: boolean, ref: React.RefObject<Element | null>, onClose: () => void, honourTriggers = true): void {
  const close = useRef(onClose);
  close.current = onClose;
  useEffect(() => {
    if (!active) return;
    const onPointer = (event: PointerEvent) => {
      const target = event.target;
      const outside = honourTriggers ? isOutsideClick(target, ref.current) : !(target instanceof Node && ref.current?.contains(target));
      if (outside) close.current();
    };
    const onKey = (event: KeyboardEvent) => {
      if (event.key !== 'Escape') return;
      // Consumed here, so a view behind the pop-up does not close too.
      event.preventDefault();
      close.current();
    };
    document.addEventListener('pointerdown', onPointer, true);
    document.addEventListener('keydown', onKey);
    return () => {
      document.removeEventListener('pointerdown', onPointer, true);
      document.removeEventListener('keydown', onKey);
    };
  }, [active, ref, honourTriggers]);
}

export interface PopupPanelProps {
  name: string;
  open: boolean;
  onClose: () => void;
  /** Where the pop-up lives, in page coordinates. */
  rect: Rect;
  /** The edge it is attached to and slides in from. */
  edge: 'top' | 'bottom';
  label: string;
  children: ReactNode;
}

type Phase = 'closed' | 'entering' | 'open' | 'leaving';

export function PopupPanel({ name, open, onClose, rect, edge, label, children }: PopupPanelProps) {
  const ref = useRef<HTMLDivElement | null>(null);
  const [phase, setPhase] = useState<Phase>(open ? 'entering' : 'closed');
  const [measured, setMeasured] = useState<number | null>(null);

  useEffect(() => {
    if (open) {
      setPhase((p) => (p === 'open' ? p : 'entering'));
      return;
    }
    setPhase((p) => (p === 'closed' ? p : 'leaving'));
    const timer = setTimeout(() => setPhase('closed'), POPUP_SLIDE_OUT_MS);
    return () => clearTimeout(timer);
  }, [open]);

  useLayoutEffect(() => {
    if (phase !== 'entering') return;
    if (ref.current) setMeasured(ref.current.offsetHeight);
    const frame = requestAnimationFrame(() => requestAnimationFrame(() => setPhase('open')));
    return () => cancelAnimationFrame(frame);
  }, [phase]);

  useDismiss(open, ref, onClose);

  if (phase === 'closed') return null;
  const distance = measured ?? POPUP_UNMEASURED_H;
  const offset = phase === 'open' ? 0 : edge === 'top' ? -distance : distance;
  const style: CSSProperties = {
    position: 'fixed',
    left: rect.x,
    width: rect.w,
    ...(edge === 'top' ? { top: rect.y } : { top: rect.y + rect.h, transform: `translateY(calc(-100% + ${offset}px))` }),
    ...(edge === 'top' ? { transform: `translateY(${offset}px)` } : {}),
    maxHeight: rect.h,
    overflow: 'auto',
    zIndex: POPUP_Z_INDEX,
    opacity: phase === 'open' ? 1 : 0,
    transition:
      phase === 'leaving'
        ? `transform ${POPUP_SLIDE_OUT_MS}ms ease-in, opacity ${POPUP_SLIDE_OUT_MS}ms ease-in`
        : `transform ${POPUP_SLIDE_IN_MS}ms ease-out, opacity ${POPUP_SLIDE_IN_MS}ms ease-out`,
    background: GLASS.elevated,
    border: `1px solid ${GLASS.borderStrong}`,
    borderRadius: 12,
    color: THEME.text,
    fontFamily: THEME.fontFamily,
    boxSizing: 'border-box',
    padding: 8,
    ...webBlur,
  };
  // Rendered at the page root: panel frames clip and blur, which would trap a fixed-position child.
  return createPortal(
    <div ref={ref} role="dialog" aria-label={label} data-halvane-popup={name} data-popup-phase={phase} style={style}>
      {children}
    </div>,
    document.body,
  );
}

export const menuItemStyle: CSSProperties = {
  display: 'block',
  width: '100%',
  textAlign: 'left',
  padding: '8px 10px',
  border: 'none',
  borderRadius: 8,
  background: 'transparent',
  color: THEME.text,
  fontSize: 13,
  cursor: 'pointer',
};
