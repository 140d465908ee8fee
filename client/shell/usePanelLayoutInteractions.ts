// Right-click and drag handling of the desktop panels: the panel menu, "Move Panel" and edit-mode drags.

import { useCallback, useState, type MouseEvent as ReactMouseEvent } from 'react';
import { CONTEXT_MENU_ATTRIBUTE } from './Popup';
import { dragDirection } from './layout/flipPanel';
import type { PanelId } from './layout/snapConfig';
import { useLayoutEdit } from './LayoutEditContext';

export interface PanelMenuState {
  x: number;
  y: number;
  panel: PanelId;
  /** Set when the click was on a channel row the user may edit. */
  channelId: string | null;
}

export interface PanelInteractionOptions {
  /** Whether the user may edit this channel (the channel list decides; false until it exists). */
  canEditChannel?: (channelId: string) => boolean;
  /** Closes the other menus of the shell (message menu, channel menu). */
  closeOtherMenus?: () => void;
}

export function usePanelLayoutInteractions({ canEditChannel = () => false, closeOtherMenus }: PanelInteractionOptions = {}) {
  const { editMode, enterEditMode, exitEditMode, flipPanel } = useLayoutEdit();
  const [panelMenu, setPanelMenu] = useState<PanelMenuState | null>(null);

  const handlePanelContextMenu = useCallback(
    (event: ReactMouseEvent, panel: PanelId) => {
      if (editMode) {
        event.preventDefault();
        exitEditMode();
        return;
      }
      const target = event.target instanceof Element ? event.target : null;
      const marked = target?.closest(`[${CONTEXT_MENU_ATTRIBUTE}]`);
      const kind = marked?.getAttribute(CONTEXT_MENU_ATTRIBUTE);
      if (marked && kind !== 'channel') return;
      event.preventDefault();
      const channelId = kind === 'channel' ? marked?.getAttribute('data-halvane-channel-id') ?? null : null;
      setPanelMenu({ x: event.clientX, y: event.clientY, panel, channelId: channelId && canEditChannel(channelId) ? channelId : null });
    },
    [editMode, exitEditMode, canEditChannel],
  );

  const handleSurfaceContextMenu = useCallback(
    (event: ReactMouseEvent) => {
      if (!editMode) return;
      event.preventDefault();
      exitEditMode();
    },
    [editMode, exitEditMode],
  );

  const handleMovePanel = useCallback(() => {
    setPanelMenu(null);
    closeOtherMenus?.();
    enterEditMode();
  }, [enterEditMode, closeOtherMenus]);

  /** A finished drag of a panel in edit mode. */
  const handlePanelSnap = useCallback(
    (panel: PanelId, dx: number, dy: number) => {
      const direction = dragDirection(dx, dy);
      if (direction) flipPanel(panel, direction);
    },
    [flipPanel],
  );

  return { editMode, panelMenu, closePanelMenu: () => setPanelMenu(null), handlePanelContextMenu, handleSurfaceContextMenu, handleMovePanel, handlePanelSnap };
}
