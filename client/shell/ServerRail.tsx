// The server rail: home, global feed, the user's servers in their stored order (reordered by drag), explore, add.

import { useRef, useState, type CSSProperties, type PointerEvent as ReactPointerEvent } from 'react';
import { useServerOrdering } from '../runtime/serverOrdering';
import { GLASS, THEME } from '../theme/tokens';
import { RAIL_DRAG_START_PX, beginRailDrag, railDropTarget, railInsertionIndex, type RailDragStart, type RailDropTarget } from './layout/railDrop';
import { badgeText, useShellData, type ShellServer } from './shellData';
import type { ShellPlace, UpdatePlace } from './useShellPlace';

/** Corner radius of the home button: 12 while the direct-message mode is active, 22 otherwise. */
export function homeButtonRadius(mode: ShellPlace['mode']): number {
  return mode === 'dm' ? 12 : 22;
}

const railButton = (active: boolean, radius = active ? 12 : 22): CSSProperties => ({
  position: 'relative',
  width: 44,
  height: 44,
  flex: 'none',
  border: `1px solid ${active ? THEME.accentBorder : GLASS.border}`,
  borderRadius: radius,
  background: active ? THEME.accentDim : GLASS.card,
  color: active ? THEME.accent : THEME.text,
  cursor: 'pointer',
  display: 'flex',
  alignItems: 'center',
  justifyContent: 'center',
  fontSize: 16,
  fontWeight: 800,
  padding: 0,
  overflow: 'visible',
  transition: 'border-radius 0.16s ease',
});

function Badge({ count }: { count: number }) {
  if (count <= 0) return null;
  return (
    <span
      data-badge
      style={{
        position: 'absolute',
        right: -6,
        bottom: -4,
        minWidth: 18,
        height: 18,
        padding: '0 4px',
        boxSizing: 'border-box',
        borderRadius: 9,
        background: THEME.danger,
        color: THEME.headerText,
        fontSize: 10,
        fontWeight: 800,
        lineHeight: '18px',
        textAlign: 'center',
      }}
    >
      {badgeText(count)}
    </span>
  );
}

interface DragState {
  start: RailDragStart;
  serverId: string;
  pointerStartY: number;
  moved: boolean;
  target: RailDropTarget;
}

export interface ServerRailProps {
  place: ShellPlace;
  updatePlace: UpdatePlace;
  onExplore: () => void;
  onAddServer: () => void;
}

export function ServerRail({ place, updatePlace, onExplore, onAddServer }: ServerRailProps) {
  const data = useShellData();
  const { sortedServers, moveServer } = useServerOrdering(data.servers);
  const [drag, setDrag] = useState<DragState | null>(null);
  const suppressClick = useRef(false);
  const dmActive = place.mode === 'dm';

  const onPointerDown = (event: ReactPointerEvent<HTMLButtonElement>, server: ShellServer, index: number) => {
    if (event.button !== 0) return;
    const box = event.currentTarget.getBoundingClientRect();
    const start = beginRailDrag(sortedServers.map((s) => String(s.id)), index, box.top, box.height);
    event.currentTarget.setPointerCapture?.(event.pointerId);
    setDrag({ start, serverId: String(server.id), pointerStartY: event.clientY, moved: false, target: { index, position: 'over' } });
  };
  const onPointerMove = (event: ReactPointerEvent) => {
    if (!drag) return;
    const moved = drag.moved || Math.abs(event.clientY - drag.pointerStartY) > RAIL_DRAG_START_PX;
    if (!moved) return;
    setDrag({ ...drag, moved, target: railDropTarget(drag.start, event.clientY) });
  };
  const onPointerUp = () => {
    if (!drag) return;
    if (drag.moved) {
      // The click that ends this press follows in the same task; later clicks select again.
      suppressClick.current = true;
      setTimeout(() => {
        suppressClick.current = false;
      }, 0);
      const index = railInsertionIndex(drag.start, drag.target);
      if (index != null) moveServer(drag.serverId, index);
    }
    setDrag(null);
  };

  return (
    <nav
      aria-label="Servers"
      data-server-rail
      style={{ display: 'flex', flexDirection: 'column', alignItems: 'center', gap: 8, padding: '8px 0', height: '100%', boxSizing: 'border-box', overflowY: 'auto', overflowX: 'hidden' }}
    >
      <button
        type="button"
        aria-label="Home"
        aria-pressed={dmActive}
        data-rail-home
        style={railButton(dmActive, homeButtonRadius(place.mode))}
        onClick={() => updatePlace({ mode: 'dm', mainContentView: place.selectedDmUserId ? 'default' : 'friends', selectedServerId: null, selectedChannelId: null, serverFeedView: false })}
      >
        <img src="/icon.png" alt="" width={26} height={26} style={{ borderRadius: 6 }} />
        {!dmActive ? <Badge count={data.dmUnreadTotal} /> : null}
        {data.directCallActive ? (
          <span data-direct-call aria-label="Call running" style={{ position: 'absolute', left: -4, top: -4, width: 16, height: 16, borderRadius: 8, background: THEME.success, color: THEME.headerText, fontSize: 9, lineHeight: '16px' }}>
            ☎
          </span>
        ) : null}
      </button>
      <button
        type="button"
        aria-label="Global Feed"
        aria-pressed={place.mode === 'feed'}
        style={railButton(place.mode === 'feed')}
        onClick={() => updatePlace({ mode: 'feed', mainContentView: 'default', selectedServerId: null, selectedChannelId: null, serverFeedView: false })}
      >
        ◎
      </button>
      <div role="list" style={{ display: 'flex', flexDirection: 'column', alignItems: 'center', gap: 8 }} onPointerMove={onPointerMove} onPointerUp={onPointerUp} onPointerCancel={() => setDrag(null)}>
        {sortedServers.map((server, index) => {
          const id = String(server.id);
          const active = place.mode === 'servers' && String(place.selectedServerId) === id;
          const name = server.display_name || server.name;
          const isTarget = drag?.moved && drag.target.index === index;
          return (
            <div role="listitem" key={id} style={{ position: 'relative' }}>
              {isTarget && drag.target.position === 'before' ? <DropLine edge="top" /> : null}
              <button
                type="button"
                aria-label={name}
                aria-pressed={active}
                data-server-id={id}
                data-drop-target={isTarget ? drag.target.position : undefined}
                style={{
                  ...railButton(active),
                  outline: isTarget && drag.target.position === 'over' ? `2px solid ${THEME.accentSecondary}` : undefined,
                  opacity: drag?.moved && drag.serverId === id ? 0.5 : 1,
                  touchAction: 'none',
                }}
                onPointerDown={(event) => onPointerDown(event, server, index)}
                onClick={() => {
                  if (suppressClick.current) {
                    suppressClick.current = false;
                    return;
                  }
                  updatePlace({ mode: 'servers', selectedServerId: server.id, selectedChannelId: null, serverFeedView: false, mainContentView: 'default', selectedDmUserId: null });
                }}
              >
                {server.icon_url ? <img src={server.icon_url} alt="" draggable={false} style={{ width: '100%', height: '100%', borderRadius: 'inherit', objectFit: 'cover' }} /> : name.slice(0, 2).toUpperCase()}
                <Badge count={data.serverUnread[id] ?? 0} />
              </button>
              {active ? <span aria-hidden="true" data-active-mark style={{ position: 'absolute', left: -8, top: 10, width: 4, height: 24, borderRadius: 2, background: THEME.accent }} /> : null}
              {isTarget && drag.target.position === 'after' ? <DropLine edge="bottom" /> : null}
            </div>
          );
        })}
      </div>
      <div aria-hidden="true" style={{ width: 32, height: 1, background: GLASS.divider, flex: 'none' }} />
      <button type="button" aria-label="Explore Servers" aria-pressed={place.mainContentView === 'explore'} style={railButton(place.mainContentView === 'explore')} onClick={onExplore}>
        ⌕
      </button>
      <button type="button" aria-label="Add a server" style={railButton(false)} onClick={onAddServer}>
        +
      </button>
    </nav>
  );
}

function DropLine({ edge }: { edge: 'top' | 'bottom' }) {
  return <span data-drop-line={edge} aria-hidden="true" style={{ position: 'absolute', left: 0, right: 0, [edge]: -5, height: 2, borderRadius: 1, background: THEME.accentSecondary }} />;
}
