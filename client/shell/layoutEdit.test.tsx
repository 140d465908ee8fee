// @vitest-environment jsdom
import { act, renderHook } from '@testing-library/react';
import type { MouseEvent as ReactMouseEvent, ReactNode } from 'react';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { SNAP_CONFIG_STORAGE_KEY } from '../runtime/storageKeys';
import { LayoutEditProvider, useLayoutEdit } from './LayoutEditContext';
import { usePanelLayoutInteractions } from './usePanelLayoutInteractions';

const wrapper = ({ children }: { children: ReactNode }) => <LayoutEditProvider>{children}</LayoutEditProvider>;

function rightClick(target: Element) {
  return { target, clientX: 40, clientY: 50, preventDefault: vi.fn() } as unknown as ReactMouseEvent & { preventDefault: ReturnType<typeof vi.fn> };
}

function element(html: string, selector: string): Element {
  const host = document.createElement('div');
  host.innerHTML = html;
  return host.querySelector(selector)!;
}

describe('layout editing', () => {
  beforeEach(() => localStorage.clear());

  it('opens the panel menu except over elements with their own context menu (channels excepted)', () => {
    const { result } = renderHook(() => usePanelLayoutInteractions({ canEditChannel: (id) => id === '7' }), { wrapper });
    const user = rightClick(element('<div data-halvane-context-menu="user"><span id="t">x</span></div>', '#t'));
    act(() => result.current.handlePanelContextMenu(user, 'channelList'));
    expect(result.current.panelMenu).toBeNull();
    expect(user.preventDefault).not.toHaveBeenCalled();

    const channel = rightClick(element('<button data-halvane-context-menu="channel" data-halvane-channel-id="7">general</button>', 'button'));
    act(() => result.current.handlePanelContextMenu(channel, 'channelList'));
    expect(result.current.panelMenu).toEqual({ x: 40, y: 50, panel: 'channelList', channelId: '7' });

    const other = rightClick(element('<button data-halvane-context-menu="channel" data-halvane-channel-id="8">x</button>', 'button'));
    act(() => result.current.handlePanelContextMenu(other, 'channelList'));
    expect(result.current.panelMenu?.channelId).toBeNull();
  });

  it('"Move Panel" enters edit mode; a right-click leaves it; drags flip panels and persist at once', () => {
    const { result } = renderHook(() => ({ i: usePanelLayoutInteractions(), edit: useLayoutEdit() }), { wrapper });
    act(() => result.current.i.handlePanelContextMenu(rightClick(document.body), 'chatHeader'));
    act(() => result.current.i.handleMovePanel());
    expect(result.current.edit.editMode).toBe(true);
    expect(result.current.i.panelMenu).toBeNull();

    act(() => result.current.i.handlePanelSnap('chatHeader', 60, 0));
    expect(localStorage.getItem(SNAP_CONFIG_STORAGE_KEY)).toBeNull();
    act(() => result.current.i.handlePanelSnap('chatHeader', 100, 0));
    expect(result.current.edit.snapConfig.groupOrder).toEqual(['a', 'c', 'b']);
    expect(JSON.parse(localStorage.getItem(SNAP_CONFIG_STORAGE_KEY)!).groupOrder).toEqual(['a', 'c', 'b']);

    const leave = rightClick(element('<div data-halvane-context-menu="user"></div>', 'div'));
    act(() => result.current.i.handlePanelContextMenu(leave, 'chatHeader'));
    expect(result.current.edit.editMode).toBe(false);
    expect(leave.preventDefault).toHaveBeenCalled();
  });
});
