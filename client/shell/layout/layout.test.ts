// @vitest-environment jsdom
import { beforeEach, describe, expect, it } from 'vitest';
import {
  applyExploreView,
  applyInputGrowth,
  applyVoiceCallAdjustment,
  attachmentsPerRow,
  computePositions,
  neededInputHeight,
  type PanelRects,
} from './computePositions';
import { dragDirection, flipPanel } from './flipPanel';
import { beginRailDrag, railDropTarget, railInsertionIndex } from './railDrop';
import { getDefaultSnapConfig, parseSnapConfig, readSnapConfig, writeSnapConfig, type SnapConfig } from './snapConfig';
import { SNAP_CONFIG_STORAGE_KEY } from '../../runtime/storageKeys';

// The shell calls computePositions with the window size minus 16: 1280 x 800 gives 1264 x 784.
const W = 1264;
const H = 784;
const config = (patch: Partial<SnapConfig> = {}): SnapConfig => ({ ...getDefaultSnapConfig(), ...patch });
const xs = (rects: PanelRects) => Object.fromEntries(Object.entries(rects).map(([k, r]) => [k, r.x]));

describe('computePositions', () => {
  it('places the default arrangement: group b is 644 wide', () => {
    const r = computePositions(config(), W, H);
    expect(r).toEqual({
      sidebar: { x: 0, y: 0, w: 60, h: 714 },
      channelList: { x: 70, y: 0, w: 230, h: 714 },
      userBar: { x: 0, y: 724, w: 300, h: 60 },
      chatHeader: { x: 310, y: 0, w: 644, h: 60 },
      chatMessages: { x: 310, y: 70, w: 644, h: 644 },
      chatInput: { x: 310, y: 724, w: 644, h: 60 },
      mainSearch: { x: 964, y: 0, w: 300, h: 60 },
      contextPanel: { x: 964, y: 70, w: 300, h: 644 },
      quickSearch: { x: 964, y: 724, w: 300, h: 60 },
    });
  });

  it.each([
    // groupOrder, sidebarOrder, rail x, list x, group b x, group c x
    [['a', 'b', 'c'], 'rail-outer', 0, 70, 310, 964],
    [['a', 'b', 'c'], 'list-outer', 240, 0, 310, 964],
    [['b', 'a', 'c'], 'rail-outer', 894, 654, 0, 964],
    [['b', 'a', 'c'], 'list-outer', 654, 724, 0, 964],
    [['c', 'b', 'a'], 'rail-outer', 1204, 964, 310, 0],
    [['c', 'a', 'b'], 'rail-outer', 310, 380, 620, 0],
    [['b', 'c', 'a'], 'list-outer', 964, 1034, 0, 654],
  ] as const)('groupOrder %j with %s', (groupOrder, sidebarOrder, rail, list, b, c) => {
    const r = computePositions(config({ groupOrder: [...groupOrder], sidebarOrder }), W, H);
    expect([r.sidebar.x, r.channelList.x, r.chatHeader.x, r.contextPanel.x]).toEqual([rail, list, b, c]);
    expect(r.userBar.x).toBe(r.sidebar.x < r.channelList.x ? r.sidebar.x : r.channelList.x);
  });

  it.each([
    ['bottom', 0, 724],
    ['top', 70, 0],
  ] as const)('user bar at the %s edge', (userBarEdge, sideY, barY) => {
    const r = computePositions(config({ userBarEdge }), W, H);
    expect([r.sidebar.y, r.channelList.y, r.sidebar.h, r.userBar.y]).toEqual([sideY, sideY, 714, barY]);
  });

  it('stacks groups b and c in their stored order and never goes negative', () => {
    const r = computePositions(config({ groupBOrder: ['chatInput', 'chatHeader', 'chatMessages'], groupCOrder: ['contextPanel', 'mainSearch', 'quickSearch'] }), W, H);
    expect([r.chatInput.y, r.chatHeader.y, r.chatMessages.y]).toEqual([0, 70, 140]);
    expect([r.contextPanel.y, r.mainSearch.y, r.quickSearch.y]).toEqual([0, 654, 724]);
    const tiny = computePositions(config(), 500, 100);
    expect([tiny.chatHeader.w, tiny.chatMessages.h, tiny.contextPanel.h]).toEqual([0, 0, 0]);
  });
});

describe('shell adjustments', () => {
  it.each([
    ['bottom', { userBar: [620, 164], side: [0, 610] }],
    ['top', { userBar: [0, 164], side: [174, 610] }],
  ] as const)('a voice call grows the user bar at the %s edge', (userBarEdge, want) => {
    const c = config({ userBarEdge });
    const r = applyVoiceCallAdjustment(computePositions(c, W, H), c);
    expect([r.userBar.y, r.userBar.h]).toEqual(want.userBar);
    expect([r.sidebar.y, r.sidebar.h, r.channelList.y, r.channelList.h]).toEqual([...want.side, ...want.side]);
    const small = applyVoiceCallAdjustment(computePositions(c, W, 200), c);
    expect(small.sidebar.h).toBe(80);
  });

  it('reserves attachment rows by the input width', () => {
    expect([attachmentsPerRow(644), attachmentsPerRow(100), attachmentsPerRow(1000)]).toEqual([2, 1, 4]);
    // three attachments in a 644 px input: two rows of 246 and one 10 px gap
    expect(neededInputHeight({ textHeight: 42, replying: false, attachmentCount: 3 }, 644)).toBe(42 + 14 + 502);
    expect(neededInputHeight({ textHeight: 42, replying: true, attachmentCount: 0 }, 644)).toBe(42 + 14 + 72);
  });

  it('grows the input upwards into the messages panel only when it lies below it', () => {
    const base = computePositions(config(), W, H);
    const grown = applyInputGrowth(base, { textHeight: 42, replying: true, attachmentCount: 0 });
    expect([grown.chatInput.y, grown.chatInput.h, grown.chatMessages.h]).toEqual([724 - 68, 128, 644 - 68]);
    const huge = applyInputGrowth(base, { textHeight: 42, replying: false, attachmentCount: 12 });
    expect(huge.chatMessages.h).toBe(120);
    expect(huge.chatInput.y + huge.chatInput.h).toBe(784);
    const above = computePositions(config({ groupBOrder: ['chatInput', 'chatHeader', 'chatMessages'] }), W, H);
    expect(applyInputGrowth(above, { textHeight: 42, replying: true, attachmentCount: 0 })).toBe(above);
    expect(applyInputGrowth(base, { textHeight: 42, replying: false, attachmentCount: 0 })).toBe(base);
  });

  it.each([
    [['chatHeader', 'chatMessages', 'chatInput'], 0, 70, 714],
    [['chatMessages', 'chatInput', 'chatHeader'], 724, 0, 714],
    [['chatInput', 'chatMessages', 'chatHeader'], 724, 0, 714],
  ] as const)('explore view with group b %j', (groupBOrder, headerY, messagesY, messagesH) => {
    const r = applyExploreView(computePositions(config({ groupBOrder: [...groupBOrder] }), W, H), H);
    expect([r.chatHeader.y, r.chatMessages.y, r.chatMessages.h]).toEqual([headerY, messagesY, messagesH]);
    expect(applyExploreView(computePositions(config(), W, 150), 150).chatMessages.h).toBe(120);
  });
});

describe('snap configuration', () => {
  beforeEach(() => localStorage.clear());

  it.each([
    ['unreadable JSON', '{oops', {}],
    ['not an object', '[1,2]', {}],
    ['a short groupOrder keeps the other valid fields', '{"groupOrder":["a","b"],"userBarEdge":"top","sidebarOrder":"list-outer"}', { userBarEdge: 'top', sidebarOrder: 'list-outer' }],
    ['duplicates are no permutation', '{"groupOrder":["a","a","b"],"groupBOrder":["chatInput","chatMessages","chatHeader"]}', { groupBOrder: ['chatInput', 'chatMessages', 'chatHeader'] }],
    ['unknown words', '{"userBarEdge":"left","sidebarOrder":1,"groupCOrder":["mainSearch","quickSearch","x"]}', {}],
    ['all valid', '{"groupOrder":["c","a","b"],"groupCOrder":["quickSearch","mainSearch","contextPanel"]}', { groupOrder: ['c', 'a', 'b'], groupCOrder: ['quickSearch', 'mainSearch', 'contextPanel'] }],
  ])('%s', (_name, text, patch) => {
    expect(parseSnapConfig(text)).toEqual(config(patch as Partial<SnapConfig>));
  });

  it('round-trips through the preference store under its key', () => {
    writeSnapConfig(config({ groupOrder: ['b', 'a', 'c'] }));
    expect(JSON.parse(localStorage.getItem(SNAP_CONFIG_STORAGE_KEY)!).groupOrder).toEqual(['b', 'a', 'c']);
    expect(readSnapConfig().groupOrder).toEqual(['b', 'a', 'c']);
  });
});

describe('moving panels', () => {
  it.each([
    [100, 0, 'right'],
    [60, 0, null],
    [79, -79, null],
    [-80, 10, 'left'],
    [30, 90, 'bottom'],
    [85, -90, 'top'],
  ] as const)('a drag of (%i, %i) goes %s', (dx, dy, direction) => {
    expect(dragDirection(dx, dy)).toBe(direction);
  });

  const d = getDefaultSnapConfig();
  it.each([
    ['header right swaps b and c', d, 'chatHeader', 'right', { groupOrder: ['a', 'c', 'b'] }],
    ['header left swaps a and b', d, 'chatHeader', 'left', { groupOrder: ['b', 'a', 'c'] }],
    ['context panel right at the edge', d, 'contextPanel', 'right', {}],
    ['messages down swaps with the input', d, 'chatMessages', 'bottom', { groupBOrder: ['chatHeader', 'chatInput', 'chatMessages'] }],
    ['header up at the top', d, 'chatHeader', 'top', {}],
    ['quick search up', d, 'quickSearch', 'top', { groupCOrder: ['mainSearch', 'quickSearch', 'contextPanel'] }],
    ['user bar down at the bottom', d, 'userBar', 'bottom', {}],
    ['user bar up', d, 'userBar', 'top', { userBarEdge: 'top' }],
    ['user bar right', d, 'userBar', 'right', { groupOrder: ['b', 'a', 'c'] }],
    ['rail up does nothing', d, 'sidebar', 'top', {}],
    ['rail right swaps rail and list', d, 'sidebar', 'right', { sidebarOrder: 'list-outer' }],
    ['list left swaps rail and list', d, 'channelList', 'left', { sidebarOrder: 'list-outer' }],
    ['rail left at the window edge', d, 'sidebar', 'left', {}],
    ['list right moves group a and keeps the list rightmost', d, 'channelList', 'right', { groupOrder: ['b', 'a', 'c'], sidebarOrder: 'list-outer' }],
    ['rail right when outer on the right', config({ groupOrder: ['b', 'a', 'c'] }), 'sidebar', 'right', { groupOrder: ['b', 'c', 'a'] }],
    ['rail right in list-outer', config({ sidebarOrder: 'list-outer' }), 'sidebar', 'right', { groupOrder: ['b', 'a', 'c'], sidebarOrder: 'rail-outer' }],
  ] as const)('%s', (_name, start, panel, direction, patch) => {
    const next = flipPanel(start as SnapConfig, panel, direction);
    expect(next).toEqual({ ...start, ...patch });
  });

  it('a dragged list keeps the side it was moved to on screen', () => {
    const next = flipPanel(getDefaultSnapConfig(), 'channelList', 'right');
    const r = computePositions(next, W, H);
    expect(r.channelList.x).toBeGreaterThan(r.sidebar.x);
    expect(r.sidebar.x).toBeGreaterThan(r.chatHeader.x);
  });
});

describe('server rail drop position', () => {
  // icons 44 high, rows 52; the list starts at y 100
  const drag = beginRailDrag(['s1', 's2', 's3', 's4'], 1, 152, 44);
  it.each([
    [100 + 52 * 2 + 5, 2, 'before', 2 - 1],
    [100 + 52 * 2 + 20, 2, 'over', null],
    [100 + 52 * 2 + 40, 2, 'after', 2],
    [100 + 5, 0, 'before', 0],
    [100 + 52 * 3 + 40, 3, 'after', 3],
    [900, 3, 'after', 3],
    [-50, 0, 'before', 0],
  ] as const)('pointer at y %i targets %i %s', (y, index, position, insertion) => {
    const target = railDropTarget(drag, y);
    expect(target).toEqual({ index, position });
    expect(railInsertionIndex(drag, target)).toBe(insertion);
  });

  it('uses 44 px when the icon height is unknown and a 40 px minimum row', () => {
    expect(beginRailDrag(['a'], 0, 10, null)).toMatchObject({ iconH: 44, rowH: 52, listTop: 10 });
    expect(beginRailDrag(['a', 'b'], 1, 100, 20)).toMatchObject({ rowH: 40, listTop: 60 });
  });
});
