import { afterEach, describe, expect, it, vi } from 'vitest';
import { createReadMarker } from './readMarks';

afterEach(() => {
  vi.useRealTimers();
  vi.unstubAllGlobals();
});

describe('read marks of rows seen while open', () => {
  it('coalesces the rows of a burst into one write per conversation', async () => {
    vi.useFakeTimers();
    const write = vi.fn(async () => undefined);
    const marker = createReadMarker(write, { delayMs: 500, focused: () => true });
    for (let i = 0; i < 20; i++) marker.seen('42', () => true);
    marker.seen('group:7', () => true);
    expect(write).not.toHaveBeenCalled();
    await vi.advanceTimersByTimeAsync(500);
    expect(write.mock.calls).toEqual([['42'], ['group:7']]);
    marker.seen('42', () => true);
    await vi.advanceTimersByTimeAsync(500);
    expect(write).toHaveBeenCalledTimes(3);
  });

  it('waits for focus while the window is in the background, and skips a conversation closed meanwhile', async () => {
    vi.useFakeTimers();
    const win = new EventTarget();
    vi.stubGlobal('window', win);
    let focused = false;
    let open = new Set(['a', 'b']);
    const write = vi.fn(async () => undefined);
    const marker = createReadMarker(write, { delayMs: 100, focused: () => focused });
    marker.seen('a', () => open.has('a'));
    marker.seen('b', () => open.has('b'));
    await vi.advanceTimersByTimeAsync(1000);
    expect(write).not.toHaveBeenCalled();
    open = new Set(['a']);
    focused = true;
    win.dispatchEvent(new Event('focus'));
    await vi.advanceTimersByTimeAsync(100);
    expect(write.mock.calls).toEqual([['a']]);
    // A failing write is logged and does not stop later marks.
    write.mockRejectedValueOnce(new Error('offline'));
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    marker.seen('a', () => true);
    await marker.flush();
    marker.seen('a', () => true);
    await marker.flush();
    expect(write).toHaveBeenCalledTimes(3);
    expect(warn).toHaveBeenCalledOnce();
  });
});
