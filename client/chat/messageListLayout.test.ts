import { describe, expect, it } from 'vitest';
import {
  DEFAULT_ROW_HEIGHT,
  anchorAt,
  anchorIndex,
  anchoredViewTop,
  buildLayout,
  estimateRowHeight,
  includeRow,
  renderRange,
  rowAt,
  totalHeight,
} from './messageListLayout';

const keys = (n: number, prefix = 'm') => Array.from({ length: n }, (_, i) => `${prefix}${i}`);
const measured = (entries: Record<string, number>) => new Map(Object.entries(entries));

describe('row heights and offsets', () => {
  it('uses measured heights and the mean of them for rows not measured yet', () => {
    expect(estimateRowHeight(new Map())).toBe(DEFAULT_ROW_HEIGHT);
    const heights = measured({ m0: 20, m2: 60 });
    expect(estimateRowHeight(heights)).toBe(40);
    const layout = buildLayout(keys(4), heights);
    expect(Array.from(layout.offsets)).toEqual([0, 20, 60, 120, 160]);
    expect(totalHeight(layout)).toBe(160);
    expect(layout.indexOf.get('m3')).toBe(3);
  });

  it.each([
    // y, row under it (rows of 10, 30, 20 px: edges at 0, 10, 40, 60)
    [-5, 0],
    [0, 0],
    [9.5, 0],
    [10, 1],
    [39.9, 1],
    [40, 2],
    [59, 2],
    [500, 2],
  ])('finds the row under y = %s', (y, row) => {
    expect(rowAt(buildLayout(['a', 'b', 'c'], measured({ a: 10, b: 30, c: 20 })), y)).toBe(row);
  });

  it('has no rows in an empty list', () => {
    const empty = buildLayout([], new Map());
    expect(rowAt(empty, 0)).toBe(-1);
    expect(renderRange(empty, 0, 500, 100)).toEqual({ start: 0, end: 0 });
    expect(anchorAt(empty, 0)).toBeNull();
  });
});

describe('rows to render', () => {
  // 1,000 rows of 20 px: 20,000 px of history.
  const layout = buildLayout(keys(1000), new Map(keys(1000).map((k) => [k, 20])));

  it.each([
    // viewTop, viewHeight, overscan, expected range
    ['the newest rows at the bottom', 19_500, 500, 0, { start: 975, end: 1000 }],
    ['the bottom with overscan above', 19_500, 500, 200, { start: 965, end: 1000 }],
    ['the oldest rows at the top', 0, 500, 200, { start: 0, end: 35 }],
    ['the middle with overscan on both sides', 10_000, 400, 100, { start: 495, end: 525 }],
    ['a viewport cutting rows in half', 10_010, 400, 0, { start: 500, end: 521 }],
  ])('%s', (_name, viewTop, viewHeight, overscan, expected) => {
    expect(renderRange(layout, viewTop, viewHeight, overscan)).toEqual(expected);
  });

  it('keeps the DOM bounded however long the history is', () => {
    const long = buildLayout(keys(100_000), new Map());
    const { start, end } = renderRange(long, 2_000_000, 800, 400);
    expect(end - start).toBeLessThanOrEqual(Math.ceil((800 + 2 * 400) / DEFAULT_ROW_HEIGHT) + 1);
  });

  it('widens a range to hold a row outside it, and ignores a missing row', () => {
    expect(includeRow({ start: 10, end: 20 }, 4)).toEqual({ start: 4, end: 20 });
    expect(includeRow({ start: 10, end: 20 }, 25)).toEqual({ start: 10, end: 26 });
    expect(includeRow({ start: 10, end: 20 }, 15)).toEqual({ start: 10, end: 20 });
    expect(includeRow({ start: 10, end: 20 }, -1)).toEqual({ start: 10, end: 20 });
  });
});

describe('reading anchor', () => {
  const heights = measured({ m0: 30, m1: 50, m2: 40, m3: 60 });

  it('is the first row reaching into the viewport, with its top edge relative to the viewport', () => {
    const layout = buildLayout(keys(4), heights);
    expect(anchorAt(layout, 0)).toEqual({ key: 'm0', offset: 0 });
    expect(anchorAt(layout, 45)).toEqual({ key: 'm1', offset: -15 });
    expect(anchorAt(layout, 80)).toEqual({ key: 'm2', offset: 0 });
  });

  // The viewport's top edge is at 45 px, 15 px into m1. Each change must keep m1's top edge 15 px above the
  // viewport's top edge.
  it.each<{ name: string; keys: string[]; heights: Record<string, number>; viewTop: number }>([
    {
      name: 'an older page prepended above',
      keys: [...keys(3, 'old'), ...keys(4)],
      heights: { ...Object.fromEntries(keys(3, 'old').map((k) => [k, 25])), m0: 30, m1: 50, m2: 40, m3: 60 },
      viewTop: 75 + 45,
    },
    {
      name: 'a row above growing (a preview loaded, an edit, a decrypted placeholder)',
      keys: keys(4),
      heights: { m0: 130, m1: 50, m2: 40, m3: 60 },
      viewTop: 145,
    },
    {
      name: 'a row above not measured yet (counted with the mean height)',
      keys: ['new', ...keys(4)],
      heights: { m0: 30, m1: 50, m2: 40, m3: 60 },
      viewTop: 45 + 45,
    },
    {
      name: 'a new message below',
      keys: [...keys(4), 'm4'],
      heights: { m0: 30, m1: 50, m2: 40, m3: 60, m4: 500 },
      viewTop: 45,
    },
    {
      name: 'the anchored row itself growing',
      keys: keys(4),
      heights: { m0: 30, m1: 500, m2: 40, m3: 60 },
      viewTop: 45,
    },
  ])('holds the reading position through $name', ({ keys: after, heights: next, viewTop }) => {
    const anchor = anchorAt(buildLayout(keys(4), heights), 45)!;
    const layout = buildLayout(after, measured(next));
    const index = anchorIndex(layout, anchor, 1);
    expect(layout.keys[index]).toBe('m1');
    expect(anchoredViewTop(layout, index, anchor)).toBe(viewTop);
    expect(renderRange(layout, viewTop, 10, 0).start).toBe(index);
  });

  it('passes to the row that took the place of a removed anchor row, or the last row', () => {
    const anchor = { key: 'm1', offset: -15 };
    const without = buildLayout(['m0', 'm2', 'm3'], heights);
    expect(without.keys[anchorIndex(without, anchor, 1)]).toBe('m2');
    expect(without.keys[anchorIndex(without, anchor, 9)]).toBe('m3');
    expect(anchorIndex(buildLayout([], heights), anchor, 1)).toBe(-1);
  });
});
