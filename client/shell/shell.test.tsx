// @vitest-environment jsdom
import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { useState } from 'react';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { getDefaultNavigationState } from '../runtime/navigationState';
import { SERVER_ORDER_STORAGE_KEY } from '../runtime/storageKeys';
import { PopupPanel } from './Popup';
import { ServerRail } from './ServerRail';
import { resetShellData, setShellData } from './shellData';
import { chatHeaderVariant, contextPanelView, defaultChatHeaderTitle, mainContentTitle } from './titles';
import { swipeTarget } from './MobileShell';
import type { ShellPlace } from './useShellPlace';

afterEach(() => {
  cleanup();
  resetShellData();
});

const place = (patch: Partial<ShellPlace> = {}): ShellPlace => ({ ...getDefaultNavigationState(), ...patch });

describe('titles and views', () => {
  it.each([
    ['create-post', 'Create Post'],
    ['explore', 'Explore Servers'],
    ['server-settings', 'Settings'],
    ['guild-memberships', 'Membership'],
    ['default', null],
  ])('main content %s', (view, title) => {
    expect(mainContentTitle(view)).toBe(title);
  });

  it('names a viewed profile by display name, username, else "Profile"', () => {
    expect(mainContentTitle('user-profile', { auth_id: 'u', display_name: '', username: 'neo' })).toBe('neo');
    expect(mainContentTitle('user-profile', null)).toBe('Profile');
  });

  it.each([
    [{ mode: 'dm' as const, dmPartner: { auth_id: 'u', username: 'neo' }, channel: { id: 1, name: 'general' } }, 'neo'],
    [{ mode: 'servers' as const, channel: { id: 1, name: 'general' }, server: { id: 2, name: 's', display_name: 'S' } }, 'general'],
    [{ mode: 'servers' as const, server: { id: 2, name: 'plain' } }, 'plain'],
    [{ mode: 'feed' as const, server: { id: 2, name: 'plain' } }, 'Welcome to Halvane'],
    [{ mode: 'dm' as const }, 'Welcome to Halvane'],
  ])('default header title %#', (input, title) => {
    expect(defaultChatHeaderTitle(input)).toBe(title);
  });

  it.each([
    [place({ mode: 'feed', mainContentView: 'default' }), 'global-feed', 'feed-missed'],
    [place({ mode: 'servers', mainContentView: 'default', serverFeedView: true, selectedServerId: 3 }), 'server-feed', 'server-members'],
    [place({ mode: 'servers', mainContentView: 'default' }), 'default', 'hidden'],
    [place({ mode: 'dm', mainContentView: 'friends' }), 'friends', 'active-now'],
    [place({ mode: 'dm', mainContentView: 'default', selectedDmUserId: 'u' }), 'default', 'dm-profile'],
    [place({ mode: 'servers', mainContentView: 'explore' }), 'view', 'public-servers'],
  ])('header variant and context view %#', (p, variant, context) => {
    expect([chatHeaderVariant(p), contextPanelView(p)]).toEqual([variant, context]);
  });

  it('swipes one panel at a time and stays within the five', () => {
    expect([swipeTarget(2, -80, 5), swipeTarget(2, 80, 5), swipeTarget(2, -30, 0), swipeTarget(4, -90, 0), swipeTarget(0, 90, 0), swipeTarget(2, -60, 100)]).toEqual([3, 1, 2, 4, 0, 2]);
  });
});

describe('server rail', () => {
  beforeEach(() => localStorage.clear());

  function Rail({ start }: { start: ShellPlace }) {
    const [p, setP] = useState(start);
    return <ServerRail place={p} updatePlace={(patch) => setP((c) => ({ ...c, ...(typeof patch === 'function' ? patch(c) : patch) }))} onExplore={() => {}} onAddServer={() => {}} />;
  }
  const names = () => screen.getAllByRole('listitem').map((item) => item.querySelector('button')!.getAttribute('aria-label'));

  it('rounds the home button by mode and shows the DM unread total outside the DM mode', () => {
    setShellData({ dmUnreadTotal: 120 });
    render(<Rail start={place({ mode: 'servers' })} />);
    const home = screen.getByRole('button', { name: 'Home' });
    expect(home.style.borderRadius).toBe('22px');
    expect(home.textContent).toContain('99+');
    fireEvent.click(home);
    expect(home.style.borderRadius).toBe('12px');
    expect(home.querySelector('[data-badge]')).toBeNull();
  });

  it('shows servers in the stored order; a drag below another moves it and saves the order; "over" changes nothing', async () => {
    localStorage.setItem(SERVER_ORDER_STORAGE_KEY, JSON.stringify(['3', '1']));
    act(() => setShellData({ servers: [1, 2, 3].map((id) => ({ id, name: `S${id}` })), serverUnread: { '2': 7 } }));
    render(<Rail start={place({ mode: 'servers', selectedServerId: 1 })} />);
    expect(names()).toEqual(['S3', 'S1', 'S2']);
    expect(screen.getByRole('button', { name: 'S2' }).textContent).toContain('7');

    // Icons measure 0 in this environment: 44 px icons in 52 px rows, the pressed icon's top at 0.
    const s3 = screen.getByRole('button', { name: 'S3' });
    fireEvent.pointerDown(s3, { button: 0, clientY: 10, pointerId: 1 });
    fireEvent.pointerMove(s3, { clientY: 52 + 40, pointerId: 1 }); // row 1, offset 40 > 0.7 * 44: after S1
    fireEvent.pointerUp(s3, { clientY: 52 + 40, pointerId: 1 });
    fireEvent.click(s3); // the click that ends a drag does not select
    expect(names()).toEqual(['S1', 'S3', 'S2']);
    expect(JSON.parse(localStorage.getItem(SERVER_ORDER_STORAGE_KEY)!)).toEqual(['1', '3', '2']);
    expect(s3.getAttribute('aria-pressed')).toBe('false');

    const s2 = screen.getByRole('button', { name: 'S2' });
    fireEvent.pointerDown(s2, { button: 0, clientY: 10, pointerId: 1 });
    fireEvent.pointerMove(s2, { clientY: -104 + 20, pointerId: 1 }); // row 0, offset 20: over S1
    fireEvent.pointerUp(s2, { clientY: -104 + 20, pointerId: 1 });
    expect(names()).toEqual(['S1', 'S3', 'S2']);

    await act(() => new Promise((r) => setTimeout(r, 0)));
    fireEvent.click(screen.getByRole('button', { name: 'S2' }));
    expect(screen.getByRole('button', { name: 'S2' }).getAttribute('aria-pressed')).toBe('true');
  });
});

describe('pop-up panels', () => {
  function Harness() {
    const [open, setOpen] = useState(false);
    return (
      <div>
        <button type="button" data-halvane-popup-trigger="userbar" onClick={() => setOpen((v) => !v)}>toggle</button>
        <button type="button">elsewhere</button>
        <PopupPanel name="userbar" label="User actions" open={open} onClose={() => setOpen(false)} rect={{ x: 0, y: 0, w: 200, h: 200 }} edge="bottom">
          <button type="button">inside</button>
        </PopupPanel>
      </div>
    );
  }
  const popup = () => document.querySelector('[data-halvane-popup="userbar"]');

  it('closes on an outside press or Escape, not on its trigger or inside, and slides out before removal', async () => {
    render(<Harness />);
    fireEvent.click(screen.getByText('toggle'));
    expect(popup()).not.toBeNull();
    fireEvent.pointerDown(screen.getByText('toggle'));
    fireEvent.pointerDown(screen.getByText('inside'));
    expect(popup()!.getAttribute('data-popup-phase')).not.toBe('leaving');
    fireEvent.pointerDown(screen.getByText('elsewhere'));
    expect(popup()!.getAttribute('data-popup-phase')).toBe('leaving');
    await act(() => new Promise((r) => setTimeout(r, 260)));
    expect(popup()).toBeNull();

    fireEvent.click(screen.getByText('toggle'));
    fireEvent.keyDown(document, { key: 'Escape' });
    expect(popup()!.getAttribute('data-popup-phase')).toBe('leaving');
  });
});
