// Geometry of the shell (pixels).

export const MOBILE_BREAKPOINT = 768;
export const RAIL_W = 60;
export const LIST_W = 230;
export const GAP = 10;
export const GROUP_A_W = 300;
export const RIGHT_PANEL_W = 300;
export const BAR_H = 60;
export const VOICE_USER_BAR_EXTRA_H = 104;
export const MOBILE_SHELL_EDGE_INSET = 10;
export const MOBILE_SHELL_PANEL_GAP = 10;
export const SHELL_INSET = 8;
/** The smallest height of the messages panel when the input grows or the explore view takes group b. */
export const MIN_MESSAGES_H = 120;
/** The smallest height of rail and list while the user bar is grown by a voice call. */
export const MIN_SIDEBAR_H = 80;
/** Distance a panel must be dragged in edit mode before it moves. */
export const PANEL_DRAG_THRESHOLD = 80;

export const MOBILE_PANEL_ORDER = ['servers', 'feed', 'dms', 'explore', 'profile'] as const;
export type MobilePanel = (typeof MOBILE_PANEL_ORDER)[number];
export const MOBILE_PANEL_COUNT = MOBILE_PANEL_ORDER.length;
export const MOBILE_PANEL_INDEX = Object.fromEntries(MOBILE_PANEL_ORDER.map((panel, index) => [panel, index])) as Record<
  MobilePanel,
  number
>;

/** Decided once at start: the smaller side of the window is under the breakpoint. */
export function isMobileViewport(width: number, height: number): boolean {
  return Math.min(width, height) < MOBILE_BREAKPOINT;
}
