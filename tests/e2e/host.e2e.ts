// The client inside the real desktop host (a window under Xvfb, driven through its engine's DevTools port): host
// detection, page transparency and the window theme the client sends. Uses the host's window-test helpers.

import { execFileSync } from 'node:child_process';
import { existsSync } from 'node:fs';
import { join } from 'node:path';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { REPO_ROOT } from './harness';

const HOST_BINARY = join(REPO_ROOT, 'build/bin/halvane');
const XPROBE = join(REPO_ROOT, 'build/host/halvane-xprobe');
const HELPERS = join(REPO_ROOT, 'host/tests/window/devtools.mjs');

function hostUnavailableReason(): string | null {
  if (!existsSync(HOST_BINARY)) return `desktop host not built (${HOST_BINARY} is missing)`;
  if (!existsSync(XPROBE) || !existsSync(HELPERS)) return 'host window-test helpers missing';
  if (!process.env.DISPLAY) return 'no DISPLAY for the host window';
  try {
    execFileSync('sh', ['-c', 'command -v chromium'], { stdio: 'ignore' });
  } catch {
    return 'the host engine (chromium) is missing';
  }
  return null;
}

const skipReason = hostUnavailableReason();
if (skipReason) console.warn(`[e2e] skipping the host suite: ${skipReason}`);

interface HostSession {
  run<T = unknown>(body: string, ...args: unknown[]): Promise<T>;
  refresh(): Promise<unknown>;
  hostPid(): number;
  stop(): Promise<void>;
}

interface Helpers {
  Session: { start(): Promise<HostSession> };
  waitFor<T>(what: string, check: () => T | Promise<T>, timeoutMs?: number): Promise<T>;
  xprobe(command: string, pid?: number): { blur: boolean };
}

describe.skipIf(!!skipReason)('the client in the desktop host', () => {
  let helpers: Helpers;
  let session: HostSession;

  beforeAll(async () => {
    // The helpers speak DevTools over the global WebSocket, which this Node has only behind a flag.
    (globalThis as { WebSocket?: unknown }).WebSocket ??= (await import('ws')).WebSocket;
    helpers = (await import(/* @vite-ignore */ HELPERS)) as Helpers;
    session = await helpers.Session.start();
    await helpers.waitFor('the client to start', () => session.run('return document.documentElement.hasAttribute("data-halvane-runtime")'));
  });

  afterAll(async () => {
    await session?.stop();
  });

  const clientReady = () =>
    helpers.waitFor('the sign-in route', () =>
      session.run('return !!document.querySelector("[data-halvane-stack=auth]") && document.readyState === "complete"'),
    );

  it('detects the host before its own scripts run and keeps the page transparent', async () => {
    await clientReady();
    const state = await session.run<Record<string, unknown>>(`return {
      runtime: document.documentElement.getAttribute('data-halvane-runtime'),
      bridge: typeof window.__HALVANE_BRIDGE__?.invoke,
      platform: window.__HALVANE_DESKTOP_PLATFORM__ ?? null,
      html: getComputedStyle(document.documentElement).backgroundColor,
      body: getComputedStyle(document.body).backgroundColor,
      root: getComputedStyle(document.getElementById('root')).backgroundColor,
      path: location.pathname,
    }`);
    expect(state).toEqual({
      runtime: 'desktop',
      bridge: 'function',
      platform: { family: 'desktop', os: 'linux' },
      html: 'rgba(0, 0, 0, 0)',
      body: 'rgba(0, 0, 0, 0)',
      root: 'rgba(0, 0, 0, 0)',
      path: '/login',
    });
  });

  it('sends the mapped window theme to the host when the theme is chosen', async () => {
    const pid = session.hostPid();
    // Theme "custom" with the frosted background maps to "native_frosted", which puts the blur hint on.
    await session.run(`localStorage.setItem('halvane.app.theme.v1', 'custom');
      localStorage.setItem('halvane.app.appearance.v1', JSON.stringify({ backgroundId: 'frosted' }));`);
    await session.refresh();
    await clientReady();
    await helpers.waitFor('the frosted window', () => helpers.xprobe('state', pid).blur, 10000);

    // "dark" maps to itself: the hint goes away once the client has sent it.
    await session.run(`localStorage.setItem('halvane.app.theme.v1', 'dark');
      localStorage.setItem('halvane.app.appearance.v1', JSON.stringify({ backgroundId: 'black' }));`);
    await session.refresh();
    await clientReady();
    await helpers.waitFor('the plain window', () => !helpers.xprobe('state', pid).blur, 10000);
  });
});
