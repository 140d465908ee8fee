// The user's arrangement of the desktop panels, stored per device in the preference store.

import { readPreference, writePreference } from '../../runtime/preferenceStorage';
import { SNAP_CONFIG_STORAGE_KEY } from '../../runtime/storageKeys';

export type GroupId = 'a' | 'b' | 'c';
export type GroupBPanel = 'chatHeader' | 'chatMessages' | 'chatInput';
export type GroupCPanel = 'mainSearch' | 'quickSearch' | 'contextPanel';
export type PanelId = 'sidebar' | 'channelList' | 'userBar' | GroupBPanel | GroupCPanel;
export type SidebarOrder = 'rail-outer' | 'list-outer';
export type UserBarEdge = 'top' | 'bottom';

export const PANEL_IDS: readonly PanelId[] = [
  'sidebar',
  'channelList',
  'userBar',
  'chatHeader',
  'chatMessages',
  'chatInput',
  'mainSearch',
  'quickSearch',
  'contextPanel',
];

export interface SnapConfig {
  groupOrder: GroupId[];
  sidebarOrder: SidebarOrder;
  userBarEdge: UserBarEdge;
  groupBOrder: GroupBPanel[];
  groupCOrder: GroupCPanel[];
}

export function getDefaultSnapConfig(): SnapConfig {
  return {
    groupOrder: ['a', 'b', 'c'],
    sidebarOrder: 'rail-outer',
    userBarEdge: 'bottom',
    groupBOrder: ['chatHeader', 'chatMessages', 'chatInput'],
    groupCOrder: ['mainSearch', 'contextPanel', 'quickSearch'],
  };
}

function isPermutation<T extends string>(value: unknown, names: readonly T[]): value is T[] {
  return (
    Array.isArray(value) &&
    value.length === names.length &&
    names.every((name) => value.includes(name)) &&
    new Set(value).size === names.length
  );
}

function isOneOf<T extends string>(value: unknown, words: readonly T[]): value is T {
  return typeof value === 'string' && (words as readonly string[]).includes(value);
}

/** Every field that passes its test is kept; every other field takes its default; unreadable JSON gives the defaults. */
export function parseSnapConfig(text: string | null | undefined): SnapConfig {
  const config = getDefaultSnapConfig();
  if (!text) return config;
  let parsed: unknown;
  try {
    parsed = JSON.parse(text);
  } catch {
    return config;
  }
  if (typeof parsed !== 'object' || parsed === null || Array.isArray(parsed)) return config;
  const record = parsed as Record<string, unknown>;
  if (isPermutation(record.groupOrder, ['a', 'b', 'c'] as const)) config.groupOrder = [...record.groupOrder];
  if (isOneOf(record.sidebarOrder, ['rail-outer', 'list-outer'] as const)) config.sidebarOrder = record.sidebarOrder;
  if (isOneOf(record.userBarEdge, ['top', 'bottom'] as const)) config.userBarEdge = record.userBarEdge;
  if (isPermutation(record.groupBOrder, ['chatHeader', 'chatMessages', 'chatInput'] as const)) config.groupBOrder = [...record.groupBOrder];
  if (isPermutation(record.groupCOrder, ['mainSearch', 'quickSearch', 'contextPanel'] as const)) config.groupCOrder = [...record.groupCOrder];
  return config;
}

export function readSnapConfig(): SnapConfig {
  return parseSnapConfig(readPreference(SNAP_CONFIG_STORAGE_KEY));
}

/** A failing write is ignored (the preference store drops it). */
export function writeSnapConfig(config: SnapConfig): void {
  writePreference(SNAP_CONFIG_STORAGE_KEY, JSON.stringify(config));
}
