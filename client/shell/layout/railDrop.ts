// Drop-position maths of the server rail's drag reordering.

export type DropPosition = 'before' | 'after' | 'over';

export const RAIL_DRAG_START_PX = 4;
export const DEFAULT_ICON_H = 44;

export interface RailDragStart {
  order: string[];
  fromIndex: number;
  iconH: number;
  rowH: number;
  listTop: number;
}

export function beginRailDrag(order: readonly string[], fromIndex: number, iconTop: number, iconHeight?: number | null): RailDragStart {
  const iconH = iconHeight && iconHeight > 0 ? iconHeight : DEFAULT_ICON_H;
  const rowH = Math.max(iconH + 8, 40);
  return { order: [...order], fromIndex, iconH, rowH, listTop: iconTop - fromIndex * rowH };
}

export interface RailDropTarget {
  index: number;
  position: DropPosition;
}

export function railDropTarget(drag: RailDragStart, pointerY: number): RailDropTarget {
  const raw = Math.floor((pointerY - drag.listTop) / drag.rowH);
  const index = Math.max(0, Math.min(drag.order.length - 1, raw));
  const offset = pointerY - (drag.listTop + index * drag.rowH);
  const position: DropPosition = offset < 0.3 * drag.iconH ? 'before' : offset > 0.7 * drag.iconH ? 'after' : 'over';
  return { index, position };
}

/** The index the dragged server moves to, or null for "over" (nothing changes). */
export function railInsertionIndex(drag: RailDragStart, target: RailDropTarget): number | null {
  if (target.position === 'over') return null;
  let index = target.index + (target.position === 'after' ? 1 : 0);
  if (drag.fromIndex < index) index -= 1;
  return Math.max(0, Math.min(drag.order.length - 1, index));
}
