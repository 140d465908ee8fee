// The desktop shell: nine panels at the rectangles of the user's arrangement.

import { useEffect, useMemo, useRef, useState, type CSSProperties, type ReactNode } from 'react';
import { GLASS, THEME, webBlur } from '../theme/tokens';
import { ChatHeader } from './ChatHeader';
import { useLayoutEdit } from './LayoutEditContext';
import { POPUP_Z_INDEX, menuItemStyle, useDismiss } from './Popup';
import { ServerRail } from './ServerRail';
import {
  INPUT_BASE_TEXT_H,
  applyExploreView,
  applyInputGrowth,
  applyVoiceCallAdjustment,
  computePositions,
  type Rect,
} from './layout/computePositions';
import { SHELL_INSET } from './layout/constants';
import { PANEL_IDS, type PanelId } from './layout/snapConfig';
import { ContextPanel } from './panels/ContextPanel';
import { ListPanel } from './panels/ListPanel';
import { MainContent } from './panels/MainContent';
import { ChannelComposer } from '../chat/ChannelComposer';
import { setMessagingState } from '../messages/messageStore';
import { SearchPanel, UserBar } from './panels/SmallPanels';
import { useShellData } from './shellData';
import { getServerPreviewJoinLabel } from '../servers/membership';
import { selectedServerRecord, useServerShellActions } from '../servers/shellActions';
import type { ServerRecord } from '../servers/types';
import { contextPanelView } from './titles';
import { usePanelLayoutInteractions } from './usePanelLayoutInteractions';
import type { ShellViewProps } from './shellViewProps';
import { hasOpenConversation } from './useShellPlace';
import { canEditListedChannel } from '../channels/channelService';
import { UserActionMenuHost } from '../people/UserActionMenu';
import { useServerLookOverride } from '../theme/appearanceSession';
import { VoiceRoomHost, startCallWith } from '../voice/VoiceShell';
import { callablePeer, isDmRoomName } from '../voice/voiceModel';
import { useVoiceSession } from '../voice/voiceSession';

const PANEL_LABELS: Record<PanelId, string> = {
  sidebar: 'Server rail',
  channelList: 'List',
  userBar: 'User bar',
  chatHeader: 'Chat header',
  chatMessages: 'Main content',
  chatInput: 'Chat input',
  mainSearch: 'Search',
  quickSearch: 'Quick search',
  contextPanel: 'Context panel',
};

function useWindowSize() {
  const [size, setSize] = useState(() => ({ w: window.innerWidth, h: window.innerHeight }));
  useEffect(() => {
    const onResize = () => setSize({ w: window.innerWidth, h: window.innerHeight });
    window.addEventListener('resize', onResize);
    return () => window.removeEventListener('resize', onResize);
  }, []);
  return size;
}

export function DesktopShell(props: ShellViewProps) {
  const { place, updatePlace, user, presence } = props;
  const { snapConfig } = useLayoutEdit();
  const data = useShellData();
  useServerLookOverride(place, data.servers, place.mode === 'servers');
  const size = useWindowSize();
  const [textHeight, setTextHeight] = useState(INPUT_BASE_TEXT_H);
  const interactions = usePanelLayoutInteractions({ canEditChannel: canEditListedChannel });
  const { editMode, panelMenu, closePanelMenu, handlePanelContextMenu, handleSurfaceContextMenu, handleMovePanel, handlePanelSnap } = interactions;
  const explore = place.mainContentView === 'explore';
  const { exitEditMode } = useLayoutEdit();

  useEffect(() => {
    if (!editMode) return;
    const onKey = (event: KeyboardEvent) => {
      if (event.key === 'Escape') exitEditMode();
    };
    document.addEventListener('keydown', onKey);
    return () => document.removeEventListener('keydown', onKey);
  }, [editMode, exitEditMode]);

  const width = size.w - 2 * SHELL_INSET;
  const height = size.h - 2 * SHELL_INSET;
  const rects = useMemo(() => {
    let r = computePositions(snapConfig, width, height);
    if (data.voiceCallActive) r = applyVoiceCallAdjustment(r, snapConfig);
    if (explore) return applyExploreView(r, height);
    return applyInputGrowth(r, { textHeight, replying: data.composerReplying, attachmentCount: data.pendingAttachmentCount });
  }, [snapConfig, width, height, data.voiceCallActive, data.composerReplying, data.pendingAttachmentCount, explore, textHeight]);

  const voice = useVoiceSession();
  const callPeer = callablePeer(place, user?.id);
  const callRunning = isDmRoomName(voice.active?.roomName);
  const serverActions = useServerShellActions(updatePlace);
  const previewServer = data.previewServer as ServerRecord | null;
  const contents: Record<PanelId, ReactNode> = {
    sidebar: <ServerRail place={place} updatePlace={updatePlace} onExplore={props.onExplore} onAddServer={props.onAddServer} />,
    channelList: <ListPanel place={place} updatePlace={updatePlace} />,
    userBar: (
      <UserBar
        user={user}
        presence={presence}
        rect={offset(rects.userBar)}
        listRect={offset(rects.channelList)}
        onOpenSettings={props.onOpenSettings}
        updatePlace={updatePlace}
      />
    ),
    chatHeader: (
      <ChatHeader
        place={place}
        updatePlace={updatePlace}
        onBackToExplore={serverActions.exitPreview}
        onJoinServer={previewServer ? () => void serverActions.join(previewServer) : undefined}
        joinLabel={previewServer ? getServerPreviewJoinLabel(previewServer) : undefined}
        callsPossible={callPeer !== null}
        callRunning={callRunning}
        onStartCall={callPeer && user ? () => startCallWith(user.id, data.users[callPeer] ?? callPeer) : undefined}
      />
    ),
    chatMessages: (
      <div style={{ position: 'relative', height: '100%' }}>
        <MainContent place={place} updatePlace={updatePlace} />
        <VoiceRoomHost place={place} updatePlace={updatePlace} />
      </div>
    ),
    chatInput: hasOpenConversation(place) ? <ChannelComposer onTextHeight={setTextHeight} /> : <div data-chat-input style={{ height: '100%' }} />,
    mainSearch: <SearchPanel kind="mainSearch" onQuery={(searchQuery) => setMessagingState({ searchQuery })} />,
    quickSearch: <SearchPanel kind="quickSearch" />,
    contextPanel: (
      <ContextPanel
        view={contextPanelView(place)}
        profileUser={place.selectedDmUserId ? data.users[place.selectedDmUserId] : null}
        server={selectedServerRecord(place.selectedServerId)}
        updatePlace={updatePlace}
      />
    ),
  };

  return (
    <div
      data-halvane-shell="desktop"
      data-edit-mode={editMode ? 'on' : 'off'}
      onContextMenu={handleSurfaceContextMenu}
      onPointerDown={(event) => {
        if (panelMenu && !(event.target instanceof Element && event.target.closest('[data-panel-menu]'))) closePanelMenu();
      }}
      style={{ position: 'fixed', inset: 0, overflow: 'hidden', fontFamily: THEME.fontFamily, color: THEME.text }}
    >
      {PANEL_IDS.map((panel) => (
        <PanelFrame
          key={panel}
          panel={panel}
          rect={rects[panel]}
          hidden={explore && panel === 'chatInput'}
          editMode={editMode}
          onContextMenu={(event) => handlePanelContextMenu(event, panel)}
          onSnap={(dx, dy) => handlePanelSnap(panel, dx, dy)}
        >
          {contents[panel]}
        </PanelFrame>
      ))}
      <UserActionMenuHost updatePlace={updatePlace} />
      {panelMenu ? <PanelMenu menu={panelMenu} onClose={closePanelMenu} onMovePanel={handleMovePanel} onEditChannel={props.onEditChannel} /> : null}
    </div>
  );
}

const offset = (rect: Rect): Rect => ({ ...rect, x: rect.x + SHELL_INSET, y: rect.y + SHELL_INSET });

function PanelFrame({ panel, rect, hidden, editMode, onContextMenu, onSnap, children }: {
  panel: PanelId;
  rect: Rect;
  hidden: boolean;
  editMode: boolean;
  onContextMenu: (event: React.MouseEvent) => void;
  onSnap: (dx: number, dy: number) => void;
  children: ReactNode;
}) {
  const [hover, setHover] = useState(false);
  const [drag, setDrag] = useState<{ x: number; y: number; dx: number; dy: number } | null>(null);
  const start = useRef<{ x: number; y: number } | null>(null);
  const glow = editMode ? `0 0 0 2px ${THEME.accentSecondaryBorder}, 0 0 ${hover ? 28 : 14}px ${hover ? THEME.accentSecondary : THEME.accentSecondaryDim}` : undefined;
  const style: CSSProperties = {
    position: 'absolute',
    left: rect.x + SHELL_INSET,
    top: rect.y + SHELL_INSET,
    width: rect.w,
    height: rect.h,
    borderRadius: 12,
    background: GLASS.surface,
    border: `1px solid ${GLASS.border}`,
    boxSizing: 'border-box',
    overflow: 'hidden',
    opacity: hidden ? 0 : 1,
    pointerEvents: hidden ? 'none' : 'auto',
    boxShadow: glow,
    transform: drag ? `translate(${drag.dx}px, ${drag.dy}px)` : undefined,
    zIndex: drag ? 10 : undefined,
    transition: drag
      ? 'box-shadow 0.16s ease'
      : 'left 0.24s cubic-bezier(0.2, 0.8, 0.2, 1), top 0.24s cubic-bezier(0.2, 0.8, 0.2, 1), width 0.24s cubic-bezier(0.2, 0.8, 0.2, 1), height 0.24s cubic-bezier(0.2, 0.8, 0.2, 1), opacity 0.16s ease, box-shadow 0.16s ease',
    ...webBlur,
  };
  return (
    <section
      data-panel={panel}
      aria-label={PANEL_LABELS[panel]}
      aria-hidden={hidden || undefined}
      style={style}
      onContextMenu={onContextMenu}
      onPointerEnter={() => setHover(true)}
      onPointerLeave={() => setHover(false)}
    >
      <div inert={editMode || hidden} style={{ height: '100%', pointerEvents: editMode ? 'none' : 'auto' }}>
        {children}
      </div>
      {editMode ? (
        <div
          data-panel-grab={panel}
          style={{ position: 'absolute', inset: 0, cursor: drag ? 'grabbing' : 'grab', touchAction: 'none' }}
          onPointerDown={(event) => {
            if (event.button !== 0) return;
            event.currentTarget.setPointerCapture?.(event.pointerId);
            start.current = { x: event.clientX, y: event.clientY };
            setDrag({ x: event.clientX, y: event.clientY, dx: 0, dy: 0 });
          }}
          onPointerMove={(event) => {
            if (!start.current) return;
            setDrag({ x: start.current.x, y: start.current.y, dx: event.clientX - start.current.x, dy: event.clientY - start.current.y });
          }}
          onPointerUp={(event) => {
            if (!start.current) return;
            const dx = event.clientX - start.current.x;
            const dy = event.clientY - start.current.y;
            start.current = null;
            setDrag(null);
            onSnap(dx, dy);
          }}
          onPointerCancel={() => {
            start.current = null;
            setDrag(null);
          }}
        />
      ) : null}
    </section>
  );
}

function PanelMenu({ menu, onClose, onMovePanel, onEditChannel }: {
  menu: { x: number; y: number; channelId: string | null };
  onClose: () => void;
  onMovePanel: () => void;
  onEditChannel?: (channelId: string) => void;
}) {
  const ref = useRef<HTMLDivElement | null>(null);
  useDismiss(true, ref, onClose, false);
  useEffect(() => {
    ref.current?.querySelector<HTMLButtonElement>('button')?.focus();
  }, []);
  return (
    <div
      ref={ref}
      role="menu"
      aria-label="Panel menu"
      data-panel-menu
      style={{
        position: 'fixed',
        left: Math.min(menu.x, window.innerWidth - 190),
        top: Math.min(menu.y, window.innerHeight - 100),
        minWidth: 180,
        padding: 6,
        borderRadius: 10,
        background: GLASS.elevated,
        border: `1px solid ${GLASS.borderStrong}`,
        zIndex: POPUP_Z_INDEX + 1,
        ...webBlur,
      }}
    >
      {menu.channelId && onEditChannel ? (
        <button type="button" role="menuitem" style={menuItemStyle} onClick={() => { onClose(); onEditChannel(menu.channelId!); }}>
          Edit Channel
        </button>
      ) : null}
      <button type="button" role="menuitem" style={menuItemStyle} onClick={onMovePanel}>
        Move Panel
      </button>
    </div>
  );
}
