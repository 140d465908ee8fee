// Geometry of the virtualised message list: row heights measured once and kept per row key, an estimate for
// rows not measured yet, the offsets that follow from them, the rows to render around the viewport, and the
// reading anchor (the first visible row and its distance from the viewport's top edge).

/** Height assumed for a row before any row of the list has been measured. */
export const DEFAULT_ROW_HEIGHT = 44;

export interface ListLayout {
  keys: readonly string[];
  /** `offsets[i]` is the top of row i; `offsets[keys.length]` is the height of all rows. */
  offsets: Float64Array;
  indexOf: ReadonlyMap<string, number>;
}

export interface RowRange {
  /** First rendered row. */
  start: number;
  /** One past the last rendered row. */
  end: number;
}

/** The first visible row and where its top edge sits relative to the viewport's top edge (negative: above it). */
export interface ReadingAnchor {
  key: string;
  offset: number;
}

/** The mean measured height, or `fallback` while nothing has been measured. */
export function estimateRowHeight(heights: ReadonlyMap<string, number>, fallback = DEFAULT_ROW_HEIGHT): number {
  if (heights.size === 0) return fallback;
  let sum = 0;
  for (const h of heights.values()) sum += h;
  return sum / heights.size;
}

export function buildLayout(keys: readonly string[], heights: ReadonlyMap<string, number>, estimate = estimateRowHeight(heights)): ListLayout {
  const offsets = new Float64Array(keys.length + 1);
  const indexOf = new Map<string, number>();
  for (let i = 0; i < keys.length; i++) {
    indexOf.set(keys[i], i);
    offsets[i + 1] = offsets[i] + (heights.get(keys[i]) ?? estimate);
  }
  return { keys, offsets, indexOf };
}

export function totalHeight(layout: ListLayout): number {
  return layout.offsets[layout.keys.length];
}

/** The row under `y`: the first row whose bottom edge is below `y`, clamped to the list; -1 for an empty list. */
export function rowAt(layout: ListLayout, y: number): number {
  const n = layout.keys.length;
  if (n === 0) return -1;
  let lo = 0;
  let hi = n - 1;
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    if (layout.offsets[mid + 1] > y) hi = mid;
    else lo = mid + 1;
  }
  return lo;
}

/** The rows meeting the band from `overscan` above the viewport to `overscan` below it. */
export function renderRange(layout: ListLayout, viewTop: number, viewHeight: number, overscan: number): RowRange {
  const n = layout.keys.length;
  if (n === 0) return { start: 0, end: 0 };
  const start = rowAt(layout, Math.max(0, viewTop - overscan));
  const bottom = viewTop + Math.max(0, viewHeight) + overscan;
  let end = rowAt(layout, bottom) + 1;
  // A bottom edge that lands exactly on a row boundary does not pull in the row below it.
  if (end - 1 > start && layout.offsets[end - 1] >= bottom) end -= 1;
  return { start, end };
}

/** The range widened to hold row `index` (the anchor must stay in the DOM to be measured). */
export function includeRow(range: RowRange, index: number): RowRange {
  if (index < 0) return range;
  return { start: Math.min(range.start, index), end: Math.max(range.end, index + 1) };
}

/** The anchor for a viewport whose top edge is at `scrollTop`; null for an empty list. */
export function anchorAt(layout: ListLayout, scrollTop: number): ReadingAnchor | null {
  const i = rowAt(layout, scrollTop);
  if (i < 0) return null;
  return { key: layout.keys[i], offset: layout.offsets[i] - scrollTop };
}

/**
 * The row that carries the anchor in a changed list: the anchored row itself, else the row now at the index it
 * had before (its successor when it was removed), clamped to the list; -1 for an empty list.
 */
export function anchorIndex(layout: ListLayout, anchor: ReadingAnchor, previousIndex: number): number {
  const n = layout.keys.length;
  if (n === 0) return -1;
  const found = layout.indexOf.get(anchor.key);
  if (found !== undefined) return found;
  return Math.min(Math.max(previousIndex, 0), n - 1);
}

/** Where the viewport's top edge must be for the anchored row to sit at its recorded offset. */
export function anchoredViewTop(layout: ListLayout, index: number, anchor: ReadingAnchor): number {
  return layout.offsets[index] - anchor.offset;
}
