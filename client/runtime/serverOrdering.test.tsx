// @vitest-environment jsdom
import { act, renderHook } from '@testing-library/react';
import { beforeEach, describe, expect, it } from 'vitest';
import { useServerOrdering } from './serverOrdering';
import { SERVER_ORDER_STORAGE_KEY } from './storageKeys';

const servers = (...ids: string[]) => ids.map((id) => ({ id }));

beforeEach(() => localStorage.clear());

describe('useServerOrdering', () => {
  it('merges the stored order with the list, writes it, and saves moves at once', () => {
    localStorage.setItem(SERVER_ORDER_STORAGE_KEY, JSON.stringify(['C', 'X', 'A']));
    const { result, rerender } = renderHook(({ list }) => useServerOrdering(list), { initialProps: { list: servers('A', 'B', 'C') } });
    expect(result.current.sortedServers.map((s) => s.id)).toEqual(['C', 'A', 'B']);
    expect(JSON.parse(localStorage.getItem(SERVER_ORDER_STORAGE_KEY)!)).toEqual(['C', 'A', 'B']);

    act(() => result.current.moveServer('B', 0));
    expect(result.current.sortedServers.map((s) => s.id)).toEqual(['B', 'C', 'A']);
    expect(JSON.parse(localStorage.getItem(SERVER_ORDER_STORAGE_KEY)!)).toEqual(['B', 'C', 'A']);

    rerender({ list: servers('A', 'D', 'B') });
    expect(result.current.sortedServers.map((s) => s.id)).toEqual(['B', 'A', 'D']);
  });

  it('keeps the stored order while the list is still empty', () => {
    localStorage.setItem(SERVER_ORDER_STORAGE_KEY, JSON.stringify(['C', 'A']));
    renderHook(() => useServerOrdering(servers()));
    expect(localStorage.getItem(SERVER_ORDER_STORAGE_KEY)).toBe('["C","A"]');
  });
});
