// The user's order of the server rail, kept in both stores.

import { useCallback, useEffect, useMemo, useState } from 'react';
import { readPreference, writePreference } from './preferenceStorage';
import { setSecureValue } from './secureStorage';
import { SERVER_ORDER_STORAGE_KEY } from './storageKeys';

export interface OrderableServer {
  id: string | number;
}

/** Reads the stored order: a JSON array whose elements become text; anything else is an empty order. */
export function parseServerOrder(text: string | null): string[] {
  if (!text) return [];
  try {
    const parsed: unknown = JSON.parse(text);
    return Array.isArray(parsed) ? parsed.map((id) => String(id)) : [];
  } catch {
    return [];
  }
}

/** Stored ids still present, in stored order, then new ids in list order. */
export function mergeServerOrder(stored: readonly string[], serverIds: readonly string[]): string[] {
  const present = new Set(serverIds);
  const kept = stored.filter((id, index) => present.has(id) && stored.indexOf(id) === index);
  const known = new Set(kept);
  return [...kept, ...serverIds.filter((id) => !known.has(id))];
}

/** Servers sorted by their position in the order; those not in it keep their relative order after the rest. */
export function sortServersByOrder<T extends OrderableServer>(servers: readonly T[], order: readonly string[]): T[] {
  const position = new Map(order.map((id, index) => [id, index]));
  return servers
    .map((server, index) => ({ server, index, rank: position.get(String(server.id)) ?? Number.POSITIVE_INFINITY }))
    .sort((a, b) => (a.rank === b.rank ? a.index - b.index : a.rank - b.rank))
    .map((entry) => entry.server);
}

/** Moves one id to a new index (clamped). */
export function moveInOrder(order: readonly string[], id: string, toIndex: number): string[] {
  const rest = order.filter((entry) => entry !== id);
  const index = Math.max(0, Math.min(rest.length, toIndex));
  return [...rest.slice(0, index), id, ...rest.slice(index)];
}

export function readStoredServerOrder(): string[] {
  return parseServerOrder(readPreference(SERVER_ORDER_STORAGE_KEY));
}

export function writeServerOrder(order: readonly string[]): void {
  const text = JSON.stringify(order);
  writePreference(SERVER_ORDER_STORAGE_KEY, text);
  setSecureValue(SERVER_ORDER_STORAGE_KEY, text).catch(() => {
    // the preference copy holds the value
  });
}

function sameOrder(a: readonly string[], b: readonly string[]): boolean {
  return a.length === b.length && a.every((id, index) => id === b[index]);
}

/** The servers sorted by the stored order, and a move operation that saves the new order at once. */
export function useServerOrdering<T extends OrderableServer>(servers: readonly T[]) {
  const [order, setOrder] = useState<string[]>(readStoredServerOrder);
  const idsKey = servers.map((server) => String(server.id)).join('\u0000');

  useEffect(() => {
    // An empty list is the list still loading: merging it would erase the stored order.
    if (!idsKey) return;
    setOrder((current) => {
      const next = mergeServerOrder(current, idsKey.split('\u0000'));
      if (sameOrder(next, current)) return current;
      writeServerOrder(next);
      return next;
    });
  }, [idsKey]);

  const sortedServers = useMemo(() => sortServersByOrder(servers, order), [servers, order]);

  const moveServer = useCallback((serverId: string | number, toIndex: number) => {
    setOrder((current) => {
      const next = moveInOrder(current, String(serverId), toIndex);
      writeServerOrder(next);
      return next;
    });
  }, []);

  return { sortedServers, order, moveServer };
}
