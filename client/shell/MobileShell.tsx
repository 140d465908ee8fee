// The mobile shell: five full-screen panels on a horizontal track, moved by swiping or by the tabs.

import { useRef, useState, type ReactNode } from 'react';
import { GLASS, THEME } from '../theme/tokens';
import { ServerRail } from './ServerRail';
import { MOBILE_PANEL_COUNT, MOBILE_PANEL_INDEX, MOBILE_PANEL_ORDER, MOBILE_SHELL_EDGE_INSET, MOBILE_SHELL_PANEL_GAP, type MobilePanel } from './layout/constants';
import { Avatar } from './panels/common';
import { ProfileCardView } from './panels/ContextPanel';
import { ExploreView } from '../servers/ExploreView';
import { ConversationListPanel, ServerChannelsPanel } from './panels/ListPanel';
import { MobileFeedPanel } from '../feed/FeedMain';
import type { ShellViewProps } from './shellViewProps';
import { useShellData } from './shellData';
import { useServerLookOverride } from '../theme/appearanceSession';

export const MOBILE_TAB_LABELS: Record<MobilePanel, string> = {
  servers: 'Servers',
  feed: 'Feed',
  dms: 'Home',
  explore: 'Explore',
  profile: 'You',
};

/** Minimum horizontal travel of a swipe, and how much more horizontal than vertical it must be. */
const SWIPE_MIN_PX = 50;

/** The panel index after a swipe of dx (negative: towards the next panel). */
export function swipeTarget(index: number, dx: number, dy: number): number {
  if (Math.abs(dx) < SWIPE_MIN_PX || Math.abs(dx) < Math.abs(dy)) return index;
  return Math.max(0, Math.min(MOBILE_PANEL_COUNT - 1, index + (dx < 0 ? 1 : -1)));
}

export function MobileShell(props: ShellViewProps) {
  const { place, updatePlace, user } = props;
  const [index, setIndex] = useState(MOBILE_PANEL_INDEX.dms);
  useServerLookOverride(place, useShellData().servers, index === MOBILE_PANEL_INDEX.servers);
  const start = useRef<{ x: number; y: number } | null>(null);
  const name = String(user?.display_name || user?.username || user?.email || 'You');

  const panels: Record<MobilePanel, ReactNode> = {
    servers: (
      <div style={{ display: 'flex', height: '100%' }}>
        <div style={{ width: 60, flex: 'none' }}>
          <ServerRail place={place} updatePlace={updatePlace} onExplore={() => setIndex(MOBILE_PANEL_INDEX.explore)} onAddServer={props.onAddServer} />
        </div>
        <div style={{ flex: 1, minWidth: 0 }}>
          <ServerChannelsPanel place={place} updatePlace={updatePlace} />
        </div>
      </div>
    ),
    feed: <MobileFeedPanel place={place} updatePlace={updatePlace} />,
    dms: <ConversationListPanel place={place} updatePlace={updatePlace} />,
    explore: <ExploreView updatePlace={updatePlace} />,
    profile: <ProfileCardView user={user ? { auth_id: user.id, username: user.username as string | null, display_name: user.display_name as string | null, avatar_url: user.avatar_url as string | null } : null} />,
  };

  return (
    <div data-halvane-shell="mobile" data-mobile-index={index} style={{ position: 'fixed', inset: 0, display: 'flex', flexDirection: 'column', fontFamily: THEME.fontFamily, color: THEME.text, overflow: 'hidden' }}>
      <div
        style={{ flex: 1, minHeight: 0, overflow: 'hidden', touchAction: 'pan-y' }}
        onPointerDown={(event) => {
          start.current = { x: event.clientX, y: event.clientY };
        }}
        onPointerUp={(event) => {
          if (!start.current) return;
          setIndex((current) => swipeTarget(current, event.clientX - start.current!.x, event.clientY - start.current!.y));
          start.current = null;
        }}
        onPointerCancel={() => {
          start.current = null;
        }}
      >
        <div
          data-mobile-track
          style={{
            display: 'flex',
            height: '100%',
            gap: MOBILE_SHELL_PANEL_GAP,
            padding: MOBILE_SHELL_EDGE_INSET,
            boxSizing: 'border-box',
            width: `calc(${MOBILE_PANEL_COUNT} * 100%)`,
            transform: `translateX(calc(${-index} * (100% / ${MOBILE_PANEL_COUNT})))`,
            transition: 'transform 0.24s cubic-bezier(0.2, 0.8, 0.2, 1)',
          }}
        >
          {MOBILE_PANEL_ORDER.map((panel, i) => (
            <section
              key={panel}
              data-mobile-panel={panel}
              aria-label={MOBILE_TAB_LABELS[panel]}
              aria-hidden={i !== index || undefined}
              inert={i !== index}
              style={{ flex: `0 0 calc(100% / ${MOBILE_PANEL_COUNT} - ${MOBILE_SHELL_PANEL_GAP * 2}px)`, margin: `0 ${MOBILE_SHELL_PANEL_GAP / 2}px`, height: '100%', borderRadius: 12, background: GLASS.surface, border: `1px solid ${GLASS.border}`, overflow: 'hidden', boxSizing: 'border-box' }}
            >
              {panels[panel]}
            </section>
          ))}
        </div>
      </div>
      <nav role="tablist" aria-label="Sections" style={{ display: 'flex', justifyContent: 'space-around', padding: '6px 4px calc(6px + env(safe-area-inset-bottom))', borderTop: `1px solid ${GLASS.divider}`, background: GLASS.surface }}>
        {MOBILE_PANEL_ORDER.map((panel, i) => (
          <button
            key={panel}
            type="button"
            role="tab"
            aria-selected={i === index}
            data-mobile-tab={panel}
            onClick={() => setIndex(i)}
            style={{ display: 'flex', flexDirection: 'column', alignItems: 'center', gap: 2, border: 'none', background: 'transparent', color: i === index ? THEME.accent : THEME.subtext, fontSize: 11, fontWeight: 700, padding: '4px 8px', cursor: 'pointer', borderRadius: 8 }}
          >
            {panel === 'dms' ? <img src="/icon.png" alt="" width={22} height={22} style={{ borderRadius: 5 }} /> : panel === 'profile' ? <Avatar url={(user?.avatar_url as string | null) ?? null} name={name} size={22} /> : <span aria-hidden="true" style={{ fontSize: 18, lineHeight: '22px' }}>{panel === 'servers' ? '▦' : panel === 'feed' ? '◎' : '⌕'}</span>}
            <span data-tab-label>{MOBILE_TAB_LABELS[panel]}</span>
          </button>
        ))}
      </nav>
    </div>
  );
}
