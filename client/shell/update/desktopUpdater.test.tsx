// @vitest-environment jsdom
import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi, type Mock } from 'vitest';
import { createDesktopUpdater, DESKTOP_UPDATE_CHECK_INTERVAL_MS, type DesktopUpdaterDeps } from './desktopUpdater';
import { UpdateBadge } from './UpdateBadge';

type Install = () => Promise<void>;
interface FakeUpdate {
  version: string;
  downloadAndInstall: Mock<Install>;
  close: Mock<() => Promise<void>>;
}

const update = (version: string, install: Install = async () => {}): FakeUpdate => ({
  version,
  downloadAndInstall: vi.fn<Install>(install),
  close: vi.fn(async () => {}),
});

function harness(overrides: Partial<DesktopUpdaterDeps> = {}) {
  const logs: [string, unknown][] = [];
  const deps: DesktopUpdaterDeps = {
    isDesktop: () => true,
    check: vi.fn(async () => null),
    relaunch: vi.fn(async () => {}),
    log: (text, error) => logs.push([text, error]),
    ...overrides,
  };
  return { deps, logs, service: createDesktopUpdater(deps) };
}

const flush = () => act(async () => {});

beforeEach(() => vi.useFakeTimers());
afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

describe('desktop updater', () => {
  it('checks at once and every 30 minutes while shown, and stops when the shell goes away', async () => {
    const { deps, service } = harness();
    const view = render(<UpdateBadge service={service} />);
    await flush();
    expect(deps.check).toHaveBeenCalledTimes(1);
    await act(async () => vi.advanceTimersByTime(DESKTOP_UPDATE_CHECK_INTERVAL_MS - 1));
    expect(deps.check).toHaveBeenCalledTimes(1);
    await act(async () => vi.advanceTimersByTime(1));
    expect(deps.check).toHaveBeenCalledTimes(2);
    // Header variants swap their badges in one commit: one timer, no extra check.
    view.rerender(<div><UpdateBadge service={service} /></div>);
    await act(async () => vi.advanceTimersByTime(10));
    expect(deps.check).toHaveBeenCalledTimes(2);
    view.unmount();
    await act(async () => vi.advanceTimersByTime(DESKTOP_UPDATE_CHECK_INTERVAL_MS * 3));
    expect(deps.check).toHaveBeenCalledTimes(2);
  });

  it('in a browser makes no check and shows nothing', async () => {
    const { deps, service } = harness({ isDesktop: () => false, check: vi.fn(async () => update('0.0.18')) });
    const view = render(<UpdateBadge service={service} />);
    await act(async () => vi.advanceTimersByTime(DESKTOP_UPDATE_CHECK_INTERVAL_MS * 2));
    expect(deps.check).not.toHaveBeenCalled();
    expect(view.container.innerHTML).toBe('');
  });

  it('shows the offered version, installs on a press and relaunches', async () => {
    let finish!: () => void;
    const offered = update('0.0.18', () => new Promise<void>((resolve) => (finish = resolve)));
    const { deps, service } = harness({ check: vi.fn(async () => offered) });
    render(<UpdateBadge service={service} />);
    await flush();
    const badge = screen.getByRole('button', { name: 'Install Halvane update 0.0.18' });
    expect(badge.textContent).toBe('Update 0.0.18');
    expect(service.getState().status).toBe('available');

    fireEvent.click(badge);
    await flush();
    expect(badge.textContent).toBe('Updating...');
    expect((badge as HTMLButtonElement).disabled).toBe(true);
    // A press while installing and a periodic check change nothing.
    await act(async () => service.installUpdate());
    await act(async () => vi.advanceTimersByTime(DESKTOP_UPDATE_CHECK_INTERVAL_MS));
    expect(deps.check).toHaveBeenCalledTimes(2);
    expect(service.getState().status).toBe('installing');
    expect(offered.downloadAndInstall).toHaveBeenCalledTimes(1);
    expect(offered.downloadAndInstall).toHaveBeenCalledWith();
    expect(offered.close).not.toHaveBeenCalled();

    await act(async () => finish());
    expect(deps.relaunch).toHaveBeenCalledTimes(1);
  });

  it('a failed install (bad signature, refused relaunch) logs and brings the badge back', async () => {
    const refused = new Error('plugin:process|restart not allowed by the access list');
    const offered = update('0.0.18', async () => {
      throw new Error("the update's signature is not valid: the signature was made with another key");
    });
    const { logs, service } = harness({ check: vi.fn(async () => offered), relaunch: vi.fn(async () => Promise.reject(refused)) });
    render(<UpdateBadge service={service} />);
    await flush();
    fireEvent.click(screen.getByRole('button'));
    await flush();
    expect(screen.getByRole('button').textContent).toBe('Update 0.0.18');
    expect(logs[0][0]).toBe('Could not install desktop update');

    offered.downloadAndInstall.mockImplementation(async () => {});
    fireEvent.click(screen.getByRole('button'));
    await flush();
    expect(logs[1]).toEqual(['Could not install desktop update', refused]);
    expect(service.getState().status).toBe('available');
  });

  it('goes idle when no release is newer, to error on a failed check, and shows "Update" without a version', async () => {
    const first = update('0.0.18');
    const check = vi
      .fn()
      .mockResolvedValueOnce(first)
      .mockResolvedValueOnce(null)
      .mockRejectedValueOnce(new Error('could not fetch the release description: Couldn\'t connect to server'))
      .mockResolvedValueOnce(update(''));
    const { logs, service } = harness({ check });
    const view = render(<UpdateBadge service={service} />);
    await flush();
    expect(service.getState()).toEqual({ status: 'available', version: '0.0.18' });
    await act(async () => vi.advanceTimersByTime(DESKTOP_UPDATE_CHECK_INTERVAL_MS));
    expect(service.getState()).toEqual({ status: 'idle', version: null });
    expect(first.close).toHaveBeenCalled();
    expect(view.container.innerHTML).toBe('');
    await act(async () => vi.advanceTimersByTime(DESKTOP_UPDATE_CHECK_INTERVAL_MS));
    expect(service.getState().status).toBe('error');
    expect(logs.map(([text]) => text)).toEqual(['Could not check for desktop update']);
    expect(view.container.innerHTML).toBe('');
    await act(async () => vi.advanceTimersByTime(DESKTOP_UPDATE_CHECK_INTERVAL_MS));
    const badge = screen.getByRole('button', { name: 'Install Halvane update' });
    expect(badge.textContent).toBe('Update');
  });
});
