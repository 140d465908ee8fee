// Routes, gates without a session, theme variables and the host-facing page behaviour, in Chromium.
// No Backend is needed: without a stored session the client never calls it.

import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { buildAndServeClient, launchBrowser, waitForPath, type BrowserSession, type ServedClient } from './harness';

let client: ServedClient;
let browser: BrowserSession;

const LOGIN = '[data-route="/(auth)/login"]';

beforeAll(async () => {
  // An address where nothing listens: any Backend call would fail loudly.
  client = await buildAndServeClient({ backendUrl: 'http://127.0.0.1:9', publishableKey: 'e2e-publishable-key' });
  browser = await launchBrowser();
});

afterAll(async () => {
  await browser?.close();
  await client?.close();
});

async function fresh(path: string) {
  const page = await browser.context.newPage();
  await page.goto(client.url + path);
  return page;
}

describe('routes without a session', () => {
  it.each([
    ['the root index', '/'],
    ['an unknown address', '/no/such/place'],
    ['a shell route', '/friends'],
    ['the shell group', '/(shell)'],
  ])('%s lands on the sign-in route', async (_, path) => {
    const page = await fresh(path);
    await waitForPath(page, '/login');
    await page.waitForSelector(LOGIN);
    await page.close();
  });

  it.each([
    ['/(auth)/login', LOGIN],
    ['/forgot-password', '[data-route="/(auth)/forgot-password"]'],
    ['/invite/AbC123', '[data-invite-screen]'],
  ])('%s is shown where it is', async (path, selector) => {
    const page = await fresh(path);
    await page.waitForSelector(selector);
    expect(await page.evaluate(() => window.location.pathname)).toBe(path);
    await page.close();
  });
});

describe('theme in a browser', () => {
  it('publishes the default theme variables on the document element', async () => {
    const page = await fresh('/login');
    await page.waitForSelector(LOGIN);
    const theme = await page.evaluate(() => {
      const root = document.documentElement;
      const style = root.style;
      return {
        id: root.getAttribute('data-halvane-theme'),
        accent: style.getPropertyValue('--theme-accent'),
        surface: style.getPropertyValue('--glass-surface'),
        layers: style.getPropertyValue('--browser-chrome-background'),
        sizes: style.getPropertyValue('--browser-chrome-background-size'),
        themeColor: document.querySelector('meta[name="theme-color"]')?.getAttribute('content'),
        runtimeStyles: !!document.getElementById('halvane-theme-runtime-styles'),
        bridge: '__HALVANE_BRIDGE__' in window,
        runtime: root.getAttribute('data-halvane-runtime'),
      };
    });
    expect(theme).toMatchObject({
      id: 'default',
      accent: '#FF6B00',
      surface: 'rgba(10,10,10,0.76)',
      sizes: 'auto, cover, auto',
      themeColor: '#0A0A0A',
      runtimeStyles: true,
      bridge: false,
      runtime: 'web',
    });
    expect(theme.layers).toContain('/backgrounds/cobblestone.jpg');
    await page.close();
  });

  it('loads a stored theme, and an older stored id, from the preference store', async () => {
    const page = await fresh('/login');
    await page.waitForSelector(LOGIN);
    await page.evaluate(() => {
      localStorage.setItem('halvane.app.theme.v1', 'custom_transparency');
      localStorage.setItem('halvane.app.appearance.v1', JSON.stringify({ textId: 'terminal', accentId: 'green' }));
    });
    await page.reload();
    await page.waitForSelector(LOGIN);
    const theme = await page.evaluate(() => ({
      id: document.documentElement.getAttribute('data-halvane-theme'),
      accent: document.documentElement.style.getPropertyValue('--theme-accent'),
      header: document.documentElement.style.getPropertyValue('--theme-header-text'),
      layers: document.documentElement.style.getPropertyValue('--browser-chrome-background'),
    }));
    // "clear" paints the cobblestone layers in a browser; only the host makes it transparent.
    expect(theme).toMatchObject({ id: 'clear', accent: '#00D26A', header: '#8BFFB4' });
    expect(theme.layers).toContain('cobblestone');
    await page.close();
  });
});

describe('page shell', () => {
  it('runs the script runtime, the bridge library and the entry bundle in that order', async () => {
    const page = await fresh('/login');
    await page.waitForSelector(LOGIN);
    const scripts = await page.evaluate(() =>
      [...document.querySelectorAll('body script')].map((s) => (s.getAttribute('src') ?? '').replace(/^\/assets\/index-[\w-]+\.js$/, '/assets/index.js')),
    );
    expect(scripts).toEqual(['/halvane-runtime.js', '/halvane-bridge.js', '/assets/index.js']);
    await page.close();
  });

  it('paints a neutral skeleton until the route renders, and hides it then', async () => {
    const page = await browser.context.newPage();
    let release = () => {};
    const held = new Promise<void>((done) => (release = done));
    await page.route(/\/assets\/index-[\w-]+\.js$/, async (route) => {
      await held;
      await route.continue();
    });
    await page.goto(client.url + '/login', { waitUntil: 'commit' });
    await page.waitForSelector('#halvane-skeleton', { state: 'visible' });
    release();
    await page.waitForSelector(LOGIN);
    expect(await page.isVisible('#halvane-skeleton')).toBe(false);
    await page.close();
  });
});

describe('with the host globals present (host document-start script simulated)', () => {
  it('keeps the page transparent and sends the mapped window theme to the host', async () => {
    const page = await browser.context.newPage();
    await page.addInitScript(() => {
      const sent: string[] = [];
      let next = 1;
      const callbacks = new Map<number, unknown>();
      const internals = {
        invoke(cmd: string, args: Record<string, unknown>) {
          sent.push(JSON.stringify({ cmd, args }));
          return Promise.resolve(null);
        },
        transformCallback(fn: unknown) {
          callbacks.set(next, fn);
          return next++;
        },
        unregisterCallback(id: number) {
          callbacks.delete(id);
        },
      };
      Object.assign(window, { __HALVANE_INTERNALS__: internals, __HALVANE_IPC__: () => {}, __sentToHost: sent });
      localStorage.setItem('halvane.app.theme.v1', 'custom');
      localStorage.setItem('halvane.app.appearance.v1', JSON.stringify({ backgroundId: 'frosted' }));
    });
    await page.goto(client.url + '/login');
    await page.waitForSelector(LOGIN);
    await page.waitForFunction(() => (window as any).__sentToHost.length > 0);
    const state = await page.evaluate(() => ({
      sent: (window as any).__sentToHost as string[],
      bridge: typeof (window as any).__HALVANE_BRIDGE__?.invoke,
      runtime: document.documentElement.getAttribute('data-halvane-runtime'),
      html: document.documentElement.style.background,
      body: document.body.style.background,
      root: document.getElementById('root')!.style.background,
      layers: document.documentElement.style.getPropertyValue('--browser-chrome-background'),
    }));
    expect(state.sent.map((text) => JSON.parse(text))).toContainEqual({ cmd: 'set_desktop_window_theme', args: { theme: 'native_frosted' } });
    expect(state.bridge).toBe('function');
    expect(state.runtime).toBe('desktop');
    expect(state).toMatchObject({ html: expect.stringContaining('transparent'), body: expect.stringContaining('transparent'), root: expect.stringContaining('transparent'), layers: 'transparent' });
    await page.close();
  });
});
