// A message list that keeps only the rows in and near its viewport in the DOM. Row heights are measured as rows
// render (ResizeObserver) and kept per row key; rows never rendered count with the mean measured height. The
// reading position is anchored to the first visible row: rows added above it, rows above it changing height and
// rows added below leave that row at the same pixel offset. While following the newest row the list stays
// scrolled to its end.

import {
  memo,
  useCallback,
  useLayoutEffect,
  useMemo,
  useReducer,
  useRef,
  type CSSProperties,
  type FocusEvent,
  type HTMLAttributes,
  type ReactNode,
} from 'react';
import { flushSync } from 'react-dom';
import {
  anchorAt,
  anchorIndex,
  anchoredViewTop,
  buildLayout,
  includeRow,
  renderRange,
  rowAt,
  totalHeight,
  type ListLayout,
  type ReadingAnchor,
  type RowRange,
} from './messageListLayout';

/** Less than this many pixels from the end counts as at the bottom. */
export const NEAR_BOTTOM = 80;
/** Rows are kept rendered this far beyond each edge of the viewport (at least; half a viewport when larger). */
const MIN_OVERSCAN = 240;
/** A focused row is kept rendered while it is at most this many rows from the rendered band. */
const MAX_FOCUS_SPAN = 200;

export interface ListScrollPosition {
  scrollTop: number;
  nearBottom: boolean;
}

export interface VirtualMessageListProps<T> {
  items: readonly T[];
  /** A stable key per row; measured heights are kept under it. */
  itemKey: (item: T) => string;
  renderItem: (item: T, index: number) => ReactNode;
  /** Follow the newest row. */
  stickToBottom: boolean;
  /** Every change scrolls to the newest row while following. */
  stickRequest?: number;
  /** The conversation shown; another one starts without reading position or measured heights. */
  conversationKey: string;
  /** Shown in place of the rows (loading skeleton, empty state). */
  placeholder?: ReactNode;
  onScrollPosition?: (position: ListScrollPosition) => void;
  /** Space above the first row and below the last. */
  padding?: { top: number; bottom: number };
  style?: CSSProperties;
  listProps?: HTMLAttributes<HTMLDivElement> & { [data: `data-${string}`]: string | number | boolean | undefined };
}

interface Geometry {
  heights: Map<string, number>;
  rows: Map<string, HTMLElement>;
  width: number;
  viewHeight: number;
  stick: boolean;
  anchor: ReadingAnchor | null;
  anchorIndex: number;
  /**
   * scrollTop when the anchor was last recorded or restored; a different scrollTop means the reader (or the
   * browser) scrolled since, by that much.
   */
  knownTop: number;
  focusedKey: string | null;
  conversation: string;
  stickProps: { stick: boolean; request: number };
  layout: ListLayout;
  range: RowRange;
  observer: ResizeObserver | null;
}

const overscanFor = (viewHeight: number) => Math.max(MIN_OVERSCAN, viewHeight / 2);

export function VirtualMessageList<T>({
  items,
  itemKey,
  renderItem,
  stickToBottom,
  stickRequest = 0,
  conversationKey,
  placeholder,
  onScrollPosition,
  padding = { top: 0, bottom: 0 },
  style,
  listProps,
}: VirtualMessageListProps<T>) {
  const scrollerRef = useRef<HTMLDivElement | null>(null);
  const [, rerender] = useReducer((n: number) => n + 1, 0);
  const geoRef = useRef<Geometry | null>(null);
  geoRef.current ??= {
    heights: new Map(),
    rows: new Map(),
    width: 0,
    viewHeight: typeof window === 'undefined' ? 600 : window.innerHeight,
    stick: stickToBottom,
    anchor: null,
    anchorIndex: 0,
    knownTop: 0,
    focusedKey: null,
    conversation: conversationKey,
    stickProps: { stick: stickToBottom, request: stickRequest },
    layout: buildLayout([], new Map()),
    range: { start: 0, end: 0 },
    observer: null,
  };
  const geo = geoRef.current;

  if (geo.conversation !== conversationKey) {
    geo.conversation = conversationKey;
    geo.heights.clear();
    geo.anchor = null;
    geo.anchorIndex = 0;
    geo.focusedKey = null;
    geo.stick = stickToBottom;
  }
  if (geo.stickProps.stick !== stickToBottom || geo.stickProps.request !== stickRequest) {
    geo.stickProps = { stick: stickToBottom, request: stickRequest };
    geo.stick = stickToBottom;
  }

  const keys = useMemo(() => items.map(itemKey), [items, itemKey]);
  const layout = buildLayout(keys, geo.heights);
  const total = totalHeight(layout);
  let viewTop: number;
  let anchorRow = -1;
  if (geo.stick) viewTop = Math.max(0, total - geo.viewHeight);
  else if (geo.anchor && (anchorRow = anchorIndex(layout, geo.anchor, geo.anchorIndex)) >= 0) {
    viewTop = anchoredViewTop(layout, anchorRow, geo.anchor) + (scrollerRef.current ? scrollerRef.current.scrollTop - geo.knownTop : 0);
  }
  else viewTop = Math.max(0, (scrollerRef.current?.scrollTop ?? 0) - padding.top);
  let range = includeRow(renderRange(layout, viewTop, geo.viewHeight, overscanFor(geo.viewHeight)), anchorRow);
  // The row holding keyboard focus stays in the DOM unless the reader went far away from it.
  const focusedAt = geo.focusedKey == null ? -1 : (layout.indexOf.get(geo.focusedKey) ?? -1);
  const withFocused = includeRow(range, focusedAt);
  if (withFocused.end - withFocused.start <= MAX_FOCUS_SPAN) range = withFocused;

  /**
   * Puts the anchored row back at its recorded offset, or the end of the list in view while following. When the
   * anchored row no longer reaches the viewport's top edge (it shrank, or it was taken from the estimates after a
   * jump), the first visible row becomes the anchor.
   */
  const settle = () => {
    const el = scrollerRef.current;
    if (!el) return;
    const drift = el.scrollTop - geo.knownTop;
    if (Math.abs(drift) >= 0.5) {
      // Scrolled since the last look and before its scroll event: that movement is the reader's, keep it.
      if (geo.stick && el.scrollHeight - el.clientHeight - el.scrollTop >= NEAR_BOTTOM) geo.stick = false;
      if (geo.anchor) geo.anchor = { ...geo.anchor, offset: geo.anchor.offset - drift };
    }
    geo.knownTop = el.scrollTop;
    if (geo.stick) {
      const bottom = el.scrollHeight - el.clientHeight;
      if (Math.abs(el.scrollTop - bottom) >= 1) setScrollTop(el, bottom);
      return;
    }
    const anchor = geo.anchor;
    const row = anchor ? geo.rows.get(anchor.key) : undefined;
    if (anchor && row) {
      const delta = row.getBoundingClientRect().top - el.getBoundingClientRect().top - anchor.offset;
      if (Math.abs(delta) >= 0.5) setScrollTop(el, el.scrollTop + delta);
      const box = row.getBoundingClientRect();
      const top = el.getBoundingClientRect().top;
      if (box.top <= top + 0.5 && box.bottom > top) return;
    }
    recordAnchor(el);
  };
  const setScrollTop = (el: HTMLDivElement, top: number) => {
    el.scrollTop = top;
    geo.knownTop = el.scrollTop;
  };

  /**
   * Records the first visible row and its offset from the viewport's top edge: measured in the DOM when a
   * rendered row reaches that edge, else (right after a jump) taken from the layout until the rows are rendered.
   */
  const recordAnchor = (el: HTMLDivElement) => {
    const { layout: current, range: shown } = geo;
    const top = el.getBoundingClientRect().top;
    const modelTop = el.scrollTop - padding.top;
    if (shown.end > shown.start) {
      let i = Math.min(Math.max(rowAt(current, modelTop), shown.start), shown.end - 1);
      const rect = (index: number) => geo.rows.get(current.keys[index])?.getBoundingClientRect() ?? null;
      let box = rect(i);
      while (box && box.bottom <= top && i + 1 < shown.end) box = rect(++i);
      while (box && i > shown.start) {
        const above = rect(i - 1);
        if (!above || above.bottom <= top) break;
        box = above;
        i -= 1;
      }
      if (box && box.top <= top + 0.5 && box.bottom > top) {
        geo.anchor = { key: current.keys[i], offset: box.top - top };
        geo.anchorIndex = i;
        geo.knownTop = el.scrollTop;
        return;
      }
    }
    const estimated = anchorAt(current, modelTop);
    if (!estimated) return;
    geo.anchor = estimated;
    geo.anchorIndex = current.indexOf.get(estimated.key) ?? 0;
    geo.knownTop = el.scrollTop;
  };

  /** Takes the heights of the rendered rows into the cache; true when one changed. */
  const measureRows = (): boolean => {
    const g = geoRef.current!;
    let changed = false;
    for (const [key, row] of g.rows) {
      const height = row.getBoundingClientRect().height;
      if (g.heights.get(key) !== height) {
        g.heights.set(key, height);
        changed = true;
      }
    }
    return changed;
  };

  const handlers = useRef({ settle, rerender, measureRows });
  handlers.current = { settle, rerender, measureRows };

  // One observer for the viewport (its size) and the rows' container: a row changing height changes the
  // container's, and the rendered rows are measured again then.
  const ensureObserver = useCallback((): ResizeObserver => {
    const g = geoRef.current!;
    g.observer ??= new ResizeObserver((entries) => {
      let changed = false;
      for (const entry of entries) {
        if (entry.target !== scrollerRef.current) continue;
        const width = entry.contentRect.width;
        if (width !== g.width) {
          // Rows wrap differently at another width: the rendered ones are measured again, the rest estimated.
          g.width = width;
          g.heights.clear();
        }
        g.viewHeight = entry.contentRect.height;
        changed = true;
      }
      if (handlers.current.measureRows()) changed = true;
      if (!changed) return;
      handlers.current.settle();
      handlers.current.rerender();
    });
    return g.observer;
  }, []);
  useLayoutEffect(() => {
    const el = scrollerRef.current;
    if (!el) return;
    const g = geoRef.current!;
    g.viewHeight = el.clientHeight || g.viewHeight;
    ensureObserver().observe(el);
    return () => ensureObserver().unobserve(el);
  }, [ensureObserver]);
  useLayoutEffect(() => () => geoRef.current?.observer?.disconnect(), []);
  const contentRef = useCallback(
    (el: HTMLDivElement | null) => {
      if (!el) return;
      ensureObserver().observe(el);
      return () => ensureObserver().unobserve(el);
    },
    [ensureObserver],
  );

  const register = useCallback((key: string, el: HTMLElement) => {
    const g = geoRef.current!;
    g.rows.set(key, el);
    return () => {
      if (g.rows.get(key) === el) g.rows.delete(key);
    };
  }, []);


  // After every commit: adopt what was rendered and restore the reading position before the frame is painted.
  useLayoutEffect(() => {
    geo.layout = layout;
    geo.range = range;
    if (geo.anchor && anchorRow >= 0) {
      geo.anchor = { key: layout.keys[anchorRow], offset: geo.anchor.offset };
      geo.anchorIndex = anchorRow;
    }
    const measured = measureRows();
    settle();
    if (measured) rerender();
    const el = scrollerRef.current;
    if (el && geo.focusedKey != null && !geo.rows.has(geo.focusedKey)) {
      // Focus went with a row that left the DOM: keep it in the list so the keyboard still scrolls it.
      geo.focusedKey = null;
      if (!document.activeElement || document.activeElement === document.body) {
        if (!el.hasAttribute('tabindex')) el.setAttribute('tabindex', '-1');
        el.focus({ preventScroll: true });
      }
    }
  });

  const onScroll = () => {
    const el = scrollerRef.current;
    if (!el) return;
    const top = el.scrollTop;
    const nearBottom = el.scrollHeight - el.clientHeight - top < NEAR_BOTTOM;
    const own = Math.abs(top - geo.knownTop) < 0.5;
    geo.stick = nearBottom;
    if (!own || nearBottom) recordAnchor(el);
    onScrollPosition?.({ scrollTop: top, nearBottom });
    // Render again, before this frame is painted, when the rows near the viewport are not all in the DOM or far
    // more than those are.
    const overscan = overscanFor(geo.viewHeight);
    const need = renderRange(geo.layout, top - padding.top, geo.viewHeight, overscan / 2);
    const most = renderRange(geo.layout, top - padding.top, geo.viewHeight, overscan * 2);
    const shown = geo.range;
    if (need.start < shown.start || need.end > shown.end || shown.start < most.start || shown.end > most.end) flushSync(rerender);
  };

  const rowOf = (target: EventTarget | null): string | null =>
    target instanceof Element ? ((target.closest('[data-row-key]') as HTMLElement | null)?.dataset.rowKey ?? null) : null;
  const onFocus = (event: FocusEvent<HTMLDivElement>) => {
    geo.focusedKey = rowOf(event.target);
  };
  const onBlur = (event: FocusEvent<HTMLDivElement>) => {
    const next = event.relatedTarget;
    if (next instanceof Node && scrollerRef.current?.contains(next)) return;
    if (event.target.isConnected) geo.focusedKey = null;
  };

  const rows: ReactNode[] = [];
  for (let i = range.start; i < range.end; i++) {
    rows.push(<VirtualRow key={keys[i]} rowKey={keys[i]} item={items[i]} index={i} renderItem={renderItem} register={register} />);
  }

  return (
    <div
      {...listProps}
      ref={scrollerRef}
      data-row-count={items.length}
      onScroll={onScroll}
      onFocus={onFocus}
      onBlur={onBlur}
      style={{ overflowY: 'auto', overflowAnchor: 'none', contain: 'strict', ...style }}
    >
      {placeholder != null ? (
        placeholder
      ) : (
        <div ref={contentRef}>
          <div aria-hidden="true" style={{ height: padding.top + layout.offsets[range.start] }} />
          {rows}
          <div aria-hidden="true" style={{ height: padding.bottom + total - layout.offsets[range.end] }} />
        </div>
      )}
    </div>
  );
}

interface VirtualRowProps<T> {
  rowKey: string;
  item: T;
  index: number;
  renderItem: (item: T, index: number) => ReactNode;
  register: (key: string, el: HTMLElement) => () => void;
}

const VirtualRow = memo(function VirtualRow<T>({ rowKey, item, index, renderItem, register }: VirtualRowProps<T>) {
  const ref = useRef<HTMLDivElement | null>(null);
  useLayoutEffect(() => register(rowKey, ref.current!), [rowKey, register]);
  // flow-root keeps the row's margins inside the measured box.
  return (
    <div ref={ref} data-row-key={rowKey} style={{ display: 'flow-root' }}>
      {renderItem(item, index)}
    </div>
  );
}) as <T>(props: VirtualRowProps<T>) => ReactNode;
