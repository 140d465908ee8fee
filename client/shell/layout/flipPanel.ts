// Moving panels in edit mode: the drag's direction and what it does to the arrangement.

import { PANEL_DRAG_THRESHOLD } from './constants';
import type { GroupBPanel, GroupCPanel, GroupId, PanelId, SnapConfig } from './snapConfig';

export type FlipDirection = 'left' | 'right' | 'top' | 'bottom';

/** Under the threshold on both axes nothing happens; otherwise the larger distance decides. */
export function dragDirection(dx: number, dy: number, threshold = PANEL_DRAG_THRESHOLD): FlipDirection | null {
  if (Math.abs(dx) < threshold && Math.abs(dy) < threshold) return null;
  if (Math.abs(dx) >= Math.abs(dy)) return dx > 0 ? 'right' : 'left';
  return dy > 0 ? 'bottom' : 'top';
}

export function groupOfPanel(panel: PanelId): GroupId {
  if (panel === 'sidebar' || panel === 'channelList' || panel === 'userBar') return 'a';
  if (panel === 'chatHeader' || panel === 'chatMessages' || panel === 'chatInput') return 'b';
  return 'c';
}

function swap<T>(list: readonly T[], i: number, j: number): T[] {
  const next = [...list];
  [next[i], next[j]] = [next[j], next[i]];
  return next;
}

/** Swaps a group with its neighbour on that side; null when it has none. */
function swapGroup(order: readonly GroupId[], group: GroupId, side: 'left' | 'right'): GroupId[] | null {
  const index = order.indexOf(group);
  const other = side === 'left' ? index - 1 : index + 1;
  if (other < 0 || other >= order.length) return null;
  return swap(order, index, other);
}

function swapInGroup<T>(order: readonly T[], panel: T, side: 'top' | 'bottom'): T[] | null {
  const index = order.indexOf(panel);
  const other = side === 'top' ? index - 1 : index + 1;
  if (other < 0 || other >= order.length) return null;
  return swap(order, index, other);
}

/** Which of rail and list lies on the left of group a. */
function leftPanelOfGroupA(config: SnapConfig): 'sidebar' | 'channelList' {
  const aLeftOfB = config.groupOrder.indexOf('a') < config.groupOrder.indexOf('b');
  return aLeftOfB === (config.sidebarOrder === 'rail-outer') ? 'sidebar' : 'channelList';
}

/** The arrangement after moving a panel one step; the same object when nothing changes. */
export function flipPanel(config: SnapConfig, panel: PanelId, direction: FlipDirection): SnapConfig {
  const horizontal = direction === 'left' || direction === 'right';
  const group = groupOfPanel(panel);
  if (group !== 'a') {
    if (horizontal) {
      const groupOrder = swapGroup(config.groupOrder, group, direction);
      return groupOrder ? { ...config, groupOrder } : config;
    }
    if (group === 'b') {
      const groupBOrder = swapInGroup(config.groupBOrder, panel as GroupBPanel, direction);
      return groupBOrder ? { ...config, groupBOrder } : config;
    }
    const groupCOrder = swapInGroup(config.groupCOrder, panel as GroupCPanel, direction);
    return groupCOrder ? { ...config, groupCOrder } : config;
  }
  if (panel === 'userBar') {
    if (!horizontal) return config.userBarEdge === direction ? config : { ...config, userBarEdge: direction };
    const groupOrder = swapGroup(config.groupOrder, 'a', direction);
    return groupOrder ? { ...config, groupOrder } : config;
  }
  if (!horizontal) return config;
  const outerOnThatSide = direction === 'left' ? leftPanelOfGroupA(config) === panel : leftPanelOfGroupA(config) !== panel;
  if (!outerOnThatSide) {
    return { ...config, sidebarOrder: config.sidebarOrder === 'rail-outer' ? 'list-outer' : 'rail-outer' };
  }
  const groupOrder = swapGroup(config.groupOrder, 'a', direction);
  if (!groupOrder) return config;
  // The group moves; the panel stays on the side it was moved to.
  const moved = { ...config, groupOrder };
  const stillOnSide = direction === 'left' ? leftPanelOfGroupA(moved) === panel : leftPanelOfGroupA(moved) !== panel;
  return stillOnSide ? moved : { ...moved, sidebarOrder: moved.sidebarOrder === 'rail-outer' ? 'list-outer' : 'rail-outer' };
}
