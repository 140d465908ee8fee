// Rectangles of the nine desktop panels for an arrangement and an area, and the shell's adjustments.

import {
  BAR_H,
  GAP,
  GROUP_A_W,
  LIST_W,
  MIN_MESSAGES_H,
  MIN_SIDEBAR_H,
  RAIL_W,
  RIGHT_PANEL_W,
  VOICE_USER_BAR_EXTRA_H,
} from './constants';
import type { GroupId, PanelId, SnapConfig } from './snapConfig';

export interface Rect {
  x: number;
  y: number;
  w: number;
  h: number;
}

export type PanelRects = Record<PanelId, Rect>;

/** Left edge of each group and the width of group b. */
export function groupColumns(config: SnapConfig, width: number): { x: Record<GroupId, number>; w: Record<GroupId, number> } {
  const w: Record<GroupId, number> = { a: GROUP_A_W, b: Math.max(0, width - GROUP_A_W - RIGHT_PANEL_W - 2 * GAP), c: RIGHT_PANEL_W };
  const x = { a: 0, b: 0, c: 0 } as Record<GroupId, number>;
  let cursor = 0;
  for (const group of config.groupOrder) {
    x[group] = cursor;
    cursor += w[group] + GAP;
  }
  return { x, w };
}

export function computePositions(config: SnapConfig, width: number, height: number): PanelRects {
  const { x, w } = groupColumns(config, width);
  const rects = {} as PanelRects;

  const A = x.a;
  const aLeftOfB = config.groupOrder.indexOf('a') < config.groupOrder.indexOf('b');
  const railFirst = aLeftOfB === (config.sidebarOrder === 'rail-outer');
  const railX = railFirst ? A : A + LIST_W + GAP;
  const listX = railFirst ? A + RAIL_W + GAP : A;
  const top = config.userBarEdge === 'top';
  const sideY = top ? BAR_H + GAP : 0;
  const sideH = height - BAR_H - GAP;
  rects.sidebar = { x: railX, y: sideY, w: RAIL_W, h: sideH };
  rects.channelList = { x: listX, y: sideY, w: LIST_W, h: sideH };
  rects.userBar = { x: A, y: top ? 0 : height - BAR_H, w: GROUP_A_W, h: BAR_H };

  const tall = Math.max(0, height - 2 * BAR_H - 2 * GAP);
  let y = 0;
  for (const panel of config.groupBOrder) {
    const h = panel === 'chatMessages' ? tall : BAR_H;
    rects[panel] = { x: x.b, y, w: w.b, h };
    y += h + GAP;
  }
  y = 0;
  for (const panel of config.groupCOrder) {
    const h = panel === 'contextPanel' ? tall : BAR_H;
    rects[panel] = { x: x.c, y, w: w.c, h };
    y += h + GAP;
  }
  return rects;
}

/** During a voice call the user bar grows; rail and list give up the room. */
export function applyVoiceCallAdjustment(rects: PanelRects, config: SnapConfig): PanelRects {
  const extra = VOICE_USER_BAR_EXTRA_H;
  const next = { ...rects };
  const shrink = (rect: Rect): Rect => ({ ...rect, h: Math.max(MIN_SIDEBAR_H, rect.h - extra) });
  if (config.userBarEdge === 'bottom') {
    next.userBar = { ...rects.userBar, y: rects.userBar.y - extra, h: rects.userBar.h + extra };
    next.sidebar = shrink(rects.sidebar);
    next.channelList = shrink(rects.channelList);
  } else {
    next.userBar = { ...rects.userBar, h: rects.userBar.h + extra };
    next.sidebar = shrink({ ...rects.sidebar, y: rects.sidebar.y + extra });
    next.channelList = shrink({ ...rects.channelList, y: rects.channelList.y + extra });
  }
  return next;
}

export const INPUT_BASE_TEXT_H = 42;
const INPUT_PADDING_H = 14;
const REPLY_H = 72;
const ATTACHMENT_ROW_H = 246;
const ATTACHMENT_ROW_GAP = 10;
const ATTACHMENT_W = 230;

export function attachmentsPerRow(inputWidth: number): number {
  return Math.max(1, Math.floor((Math.max(220, inputWidth - 20) + 10) / ATTACHMENT_W));
}

export interface InputContent {
  textHeight: number;
  replying: boolean;
  attachmentCount: number;
}

/** Height the chat input needs for its content. */
export function neededInputHeight(content: InputContent, inputWidth: number): number {
  const rows = content.attachmentCount > 0 ? Math.ceil(content.attachmentCount / attachmentsPerRow(inputWidth)) : 0;
  const attachments = rows > 0 ? rows * ATTACHMENT_ROW_H + (rows - 1) * ATTACHMENT_ROW_GAP : 0;
  return content.textHeight + INPUT_PADDING_H + (content.replying ? REPLY_H : 0) + attachments;
}

function overlapsHorizontally(a: Rect, b: Rect): boolean {
  return a.x < b.x + b.w && b.x < a.x + a.w;
}

/** The input grows upwards into the messages panel when it lies below it (messages never under 120). */
export function applyInputGrowth(rects: PanelRects, content: InputContent): PanelRects {
  const input = rects.chatInput;
  const messages = rects.chatMessages;
  const extra = neededInputHeight(content, input.w) - input.h;
  if (extra <= 0 || input.y < messages.y + messages.h || !overlapsHorizontally(input, messages)) return rects;
  const taken = Math.min(extra, Math.max(0, messages.h - MIN_MESSAGES_H));
  if (taken <= 0) return rects;
  return {
    ...rects,
    chatMessages: { ...messages, h: messages.h - taken },
    chatInput: { ...input, y: input.y - taken, h: input.h + taken },
  };
}

/** Explore view: header and messages share the whole of group b; the shell hides the input panel. */
export function applyExploreView(rects: PanelRects, height: number): PanelRects {
  const header = rects.chatHeader;
  const messages = rects.chatMessages;
  const headerOnTop = header.y <= messages.y;
  const messagesH = Math.max(MIN_MESSAGES_H, height - BAR_H - GAP);
  return {
    ...rects,
    chatHeader: { ...header, y: headerOnTop ? 0 : height - BAR_H },
    chatMessages: { ...messages, y: headerOnTop ? BAR_H + GAP : 0, h: messagesH },
  };
}
