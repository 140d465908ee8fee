// Browser end-to-end harness: builds the client against a Backend address, serves the build, drives Chromium.

import { spawn } from 'node:child_process';
import { copyFileSync, existsSync, mkdtempSync, readFileSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { createServer, type Server } from 'node:http';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { extname, join, normalize, resolve, sep } from 'node:path';
import { chromium, type Browser, type BrowserContext, type Page } from 'playwright-core';
import { expect } from 'vitest';
import type { Session, SupabaseClient } from '@supabase/supabase-js';
import { randomUUID } from 'node:crypto';
import { buildRootPacket, CHANNEL_CIPHERTEXT_PLACEHOLDER, encryptWithChannelKey } from '../../client/crypto/channelCrypto';

export const REPO_ROOT = resolve(process.env.HALVANE_ROOT ?? process.cwd());
export const BACKEND_BINARY = join(REPO_ROOT, 'build/bin/halvane-backend');
export const BACKEND_HARNESS = join(REPO_ROOT, 'backend/tests/harness.ts');
export const SESSION_STORAGE_KEY = 'halvane.backend.session.v1';

export const CHROMIUM_ARGS = [
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--disable-background-networking',
  '--disable-component-update',
  '--no-first-run',
  '--disable-sync',
];

export function tempDir(prefix: string): string {
  return mkdtempSync(join(tmpdir(), `halvane-${prefix}-`));
}

export interface ClientBuildSettings {
  backendUrl: string;
  publishableKey: string;
  appOrigin?: string;
  /** Emote service address; by default the suite's shared local stand-in. */
  emoteUrl?: string;
}

let emoteService: Promise<{ url: string }> | null = null;

/** The local emote stand-in, started once per test process. */
export function sharedEmoteService(): Promise<{ url: string }> {
  emoteService ??= (import(/* @vite-ignore */ join(REPO_ROOT, 'scripts/emote-service/server.mjs')) as Promise<typeof import('../../scripts/emote-service/server.mjs')>).then((m) =>
    m.startEmoteService({ imageDir: join(REPO_ROOT, 'build/emotes'), unref: true }),
  );
  return emoteService;
}

/** Production build of the client with the given settings into outDir. */
export async function buildClient(outDir: string, settings: ClientBuildSettings): Promise<void> {
  const emoteUrl = settings.emoteUrl ?? (await sharedEmoteService()).url;
  const env = {
    ...process.env,
    HALVANE_EMOTE_API_URL: emoteUrl,
    HALVANE_EMOTE_CDN_URL: emoteUrl,
    HALVANE_BACKEND_URL: settings.backendUrl,
    HALVANE_BACKEND_PUBLISHABLE_KEY: settings.publishableKey,
    HALVANE_APP_ORIGIN: settings.appOrigin ?? settings.backendUrl,
  };
  await new Promise<void>((done, fail) => {
    const child = spawn('npx', ['vite', 'build', '--outDir', outDir, '--emptyOutDir', '--logLevel', 'error'], {
      cwd: REPO_ROOT,
      env,
      stdio: ['ignore', 'inherit', 'inherit'],
    });
    child.on('error', fail);
    child.on('exit', (code) => (code === 0 ? done() : fail(new Error(`vite build exited with ${code}`))));
  });
}

const CONTENT_TYPES: Record<string, string> = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.json': 'application/json',
  '.webmanifest': 'application/manifest+json',
  '.wasm': 'application/wasm',
  '.png': 'image/png',
  '.jpg': 'image/jpeg',
  '.ico': 'image/x-icon',
  '.svg': 'image/svg+xml',
};

export interface StaticServer {
  url: string;
  close(): Promise<void>;
}

/** The file a client build answers `url` with (its path; paths without a file get the page shell, index.html). */
export function staticFile(root: string, url: string): { file: string; contentType: string } {
  const base = resolve(root);
  let pathname = '/';
  try {
    pathname = decodeURIComponent(new URL(url, 'http://localhost').pathname);
  } catch {
    pathname = '/';
  }
  let file = normalize(join(base, pathname));
  if (file !== base && !file.startsWith(base + sep)) file = join(base, 'index.html');
  if (!existsSync(file) || statSync(file).isDirectory()) file = join(base, 'index.html');
  return { file, contentType: CONTENT_TYPES[extname(file)] ?? 'application/octet-stream' };
}

/** Serves a client build; paths without a file get the page shell (index.html). */
export async function serveStatic(root: string): Promise<StaticServer> {
  const server: Server = createServer((request, response) => {
    const { file, contentType } = staticFile(root, request.url ?? '/');
    response.writeHead(200, { 'Content-Type': contentType, 'Cache-Control': 'no-store' });
    response.end(readFileSync(file));
  });
  await new Promise<void>((done) => server.listen(0, '127.0.0.1', done));
  const address = server.address();
  const port = typeof address === 'object' && address ? address.port : 0;
  return {
    url: `http://127.0.0.1:${port}`,
    close: () => new Promise<void>((done) => server.close(() => done())),
  };
}

export interface BrowserSession {
  context: BrowserContext;
  page: Page;
  close(): Promise<void>;
}

/** Chromium flags for calls: fake camera and microphone, no permission prompt, audio plays without a gesture. */
export const MEDIA_CHROMIUM_ARGS = [
  '--use-fake-device-for-media-stream',
  '--use-fake-ui-for-media-stream',
  '--autoplay-policy=no-user-gesture-required',
];

/** Headless Chromium with a fresh profile directory; `args` are further flags (e.g. MEDIA_CHROMIUM_ARGS). */
export async function launchBrowser(options: { args?: string[] } = {}): Promise<BrowserSession> {
  const profile = tempDir('chromium');
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: process.env.HALVANE_CHROMIUM ?? '/usr/bin/chromium',
    headless: true,
    args: [...CHROMIUM_ARGS, ...(options.args ?? [])],
    viewport: { width: 1280, height: 800 },
  });
  const page = context.pages()[0] ?? (await context.newPage());
  return {
    context,
    page,
    async close() {
      await context.close();
      rmSync(profile, { recursive: true, force: true });
    },
  };
}

/**
 * Puts a signed-in session into the page's storage from a signed-out page of the client; the caller then opens
 * the route it needs. With `place`, the storage starts empty and holds the shell's stored place for that user.
 */
export async function storeSession(
  page: Page,
  clientUrl: string,
  session: unknown,
  place?: { userId: string; state: Record<string, unknown> },
): Promise<void> {
  await page.goto(`${clientUrl}/check-email`);
  await page.evaluate(
    ([sessionKey, value, placeKey, placeValue]) => {
      if (placeKey) localStorage.clear();
      localStorage.setItem(sessionKey, value);
      if (placeKey) localStorage.setItem(placeKey, placeValue);
    },
    [
      SESSION_STORAGE_KEY,
      JSON.stringify(session),
      place ? `halvane.home.account_navigation_state.v1.${place.userId}` : '',
      place ? JSON.stringify(place.state) : '',
    ] as const,
  );
}

/** Waits until the address's path is the expected one. */
export async function waitForPath(page: Page, path: string, timeout = 15000): Promise<void> {
  await page.waitForFunction((expected) => window.location.pathname === expected, path, { timeout });
}

export interface Mail {
  to: string;
  subject: string;
  text: string;
  links: string[];
}

/** What the Backend's own test harness (backend/tests/harness.ts) offers. */
export interface LocalBackend {
  url: string;
  anonKey: string;
  serviceRoleKey: string;
  mailbox(to?: string): Promise<Mail[]>;
  lastMail(to: string, subject?: string | RegExp): Promise<Mail>;
  client(options?: { serviceRole?: boolean }): SupabaseClient;
  /** Signs up and confirms an account through the mailed link. */
  createUser(email: string, password: string, data?: Record<string, unknown>): Promise<{ id: string; email: string }>;
  stop(): Promise<void>;
}

/** A confirmed account (its `users` row made by the Backend) signed in once. */
export async function createSignedInUser(
  backend: LocalBackend,
  prefix: string,
  displayName: string,
): Promise<{ id: string; email: string; username: string; password: string; session: Session }> {
  const tag = randomUUID().slice(0, 8);
  const email = `${prefix}-${tag}@example.test`;
  const username = `${prefix}_${tag}`;
  const password = `Pw-${randomUUID()}!`;
  const { id } = await backend.createUser(email, password, {
    username,
    display_name: displayName,
    age_range: '18_plus',
    marketing_emails_enabled: false,
  });
  const { data, error } = await backend.client().auth.signInWithPassword({ email, password });
  if (error || !data.session) throw error ?? new Error('no session');
  return { id, email, username, password, session: data.session };
}

/** Why the Backend-dependent suites cannot run here (the Backend binary is not built), or null when they can. */
export function backendUnavailableReason(): string | null {
  return existsSync(BACKEND_BINARY) ? null : `local Backend not built (${BACKEND_BINARY} is missing)`;
}

/** Starts the local Backend through its own test harness; `extraArgs` are further server options. */
export async function startLocalBackend(options: { webRoot?: string; extraArgs?: string[] } = {}): Promise<LocalBackend> {
  const harness = (await import(/* @vite-ignore */ BACKEND_HARNESS)) as {
    startBackend(options: { webRoot?: string; extraArgs?: string[] }): Promise<LocalBackend>;
  };
  return harness.startBackend(options);
}

export interface VoiceService {
  /** The signalling address clients connect to (ws://…). */
  url: string;
  apiKey: string;
  apiSecret: string;
  pid: number;
  /** The Backend options that make its livekit-token function issue tokens for this service. */
  backendArgs: string[];
  stop(): Promise<void>;
}

/**
 * Starts the local voice service (voice/server.mjs) in a process of its own, with a fresh key and secret;
 * `limits` override its bounds (see voice/server.d.mts).
 */
export async function startVoiceService(
  options: { apiKey?: string; apiSecret?: string; limits?: Record<string, number> } = {},
): Promise<VoiceService> {
  const apiKey = options.apiKey ?? `key-${randomUUID().slice(0, 8)}`;
  const apiSecret = options.apiSecret ?? randomUUID();
  const limitArgs = Object.entries(options.limits ?? {}).flatMap(([k, v]) => ['--limit', `${k}=${v}`]);
  const args = [join(REPO_ROOT, 'voice/server.mjs'), '--port', '0', '--key', apiKey, '--secret', apiSecret, ...limitArgs];
  const child = spawn(process.execPath, args, {
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let stderr = '';
  child.stderr!.on('data', (d) => {
    stderr += d;
    if (process.env.HALVANE_VOICE_DEBUG) process.stderr.write(d);
  });
  const url = await new Promise<string>((done, fail) => {
    let out = '';
    const timer = setTimeout(() => fail(new Error(`voice service did not start\n${stderr}`)), 30000);
    child.stdout!.on('data', (d) => {
      out += d;
      const nl = out.indexOf('\n');
      if (nl < 0) return;
      clearTimeout(timer);
      done(JSON.parse(out.slice(0, nl)).url);
    });
    child.on('exit', (code, signal) => fail(new Error(`voice service exited with ${code ?? signal}\n${stderr}`)));
    if (process.env.HALVANE_VOICE_DEBUG) child.on('exit', (code, signal) => console.error('[voice] exited', code, signal));
  });
  return {
    url,
    apiKey,
    apiSecret,
    pid: child.pid!,
    backendArgs: ['--livekit-url', url, '--livekit-key', apiKey, '--livekit-secret', apiSecret],
    stop: () =>
      new Promise<void>((done) => {
        if (child.exitCode !== null) return done();
        child.once('exit', () => done());
        child.kill('SIGTERM');
      }),
  };
}

/**
 * Builds the bare voice test page (tests/e2e/voice-page: the SDK and window.voice) with the SDK's frame-encryption
 * worker beside it, and serves it.
 */
export async function serveVoicePage(): Promise<StaticServer> {
  const outDir = tempDir('voice-page');
  const { build } = await import('vite');
  await build({
    configFile: false,
    logLevel: 'error',
    root: join(REPO_ROOT, 'tests/e2e/voice-page'),
    build: {
      outDir,
      emptyOutDir: true,
      minify: false,
      lib: { entry: join(REPO_ROOT, 'tests/e2e/voice-page/entry.ts'), formats: ['es'], fileName: () => 'page.js' },
    },
  });
  copyFileSync(join(REPO_ROOT, 'node_modules/livekit-client/dist/livekit-client.e2ee.worker.mjs'), join(outDir, 'e2ee-worker.js'));
  writeFileSync(join(outDir, 'index.html'), '<!doctype html><html><head><meta charset="utf-8"><script type="module" src="/page.js"></script></head><body></body></html>');
  const server = await serveStatic(outDir);
  return {
    url: server.url,
    async close() {
      await server.close();
      rmSync(outDir, { recursive: true, force: true });
    },
  };
}

/** A Backend that serves a client build of its own at its address (its web root), as `make run` does. */
export async function startBackendServingClient(): Promise<{ backend: LocalBackend; client: ServedClient }> {
  const webRoot = tempDir('web-root');
  const backend = await startLocalBackend({ webRoot });
  try {
    await buildClient(webRoot, { backendUrl: backend.url, publishableKey: backend.anonKey });
  } catch (error) {
    await backend.stop();
    throw error;
  }
  const client = { url: backend.url, close: async () => rmSync(webRoot, { recursive: true, force: true }) };
  return { backend, client };
}

/** A client build served next to a running Backend. */
export interface ServedClient {
  url: string;
  /** The build's directory. */
  dir?: string;
  close(): Promise<void>;
}

export async function buildAndServeClient(settings: ClientBuildSettings): Promise<ServedClient> {
  const outDir = tempDir('web');
  await buildClient(outDir, settings);
  const server = await serveStatic(outDir);
  return {
    url: server.url,
    dir: outDir,
    async close() {
      await server.close();
      rmSync(outDir, { recursive: true, force: true });
    },
  };
}

/** Read when an accessibility check runs, so a missing package fails that check alone. */
const axeSource = () => readFileSync(process.env.HALVANE_AXE_PATH ?? createRequire(import.meta.url).resolve('axe-core/axe.min.js'), 'utf8');

/** The serious and critical accessibility violations inside the first element matching `selector`. */
export async function seriousAccessibilityViolations(page: Page, selector: string): Promise<string[]> {
  if (!(await page.evaluate(() => 'axe' in window))) await page.addScriptTag({ content: axeSource() });
  return page.evaluate(async (where) => {
    const axe = (window as unknown as { axe: { run(context: Element, options: object): Promise<{ violations: { id: string; impact: string; nodes: { target: string[] }[] }[] }> } }).axe;
    const result = await axe.run(document.querySelector(where)!, { resultTypes: ['violations'] });
    return result.violations
      .filter((v) => v.impact === 'serious' || v.impact === 'critical')
      .map((v) => `${v.id}: ${v.nodes.map((n) => n.target.join(' ')).join(', ')}`);
  }, selector);
}

/** Opens the shell signed in as `who`, at the stored place `state`, in a page of the client at `clientUrl`. */
export async function openShell(
  page: Page,
  clientUrl: string,
  who: { id: string; session: unknown },
  state: Record<string, unknown>,
): Promise<void> {
  await storeSession(page, clientUrl, who.session, { userId: who.id, state });
  await page.goto(`${clientUrl}/(shell)`);
  await page.waitForSelector('[data-user-bar]', { timeout: 60000 });
}

/**
 * A private server created by `owner` with `members` added as members and one text channel made by the service
 * role: the usual stage for a channel's history.
 */
export async function privateServerWithChannel(
  backend: LocalBackend,
  owner: { session: Session },
  members: Array<{ id: string }>,
  names: { server: string; channel: string },
): Promise<{ serverId: number; channelId: number }> {
  const client = backend.client();
  await client.auth.setSession(owner.session);
  const server = await client.from('servers').insert({ display_name: names.server, visibility: 'private' }).select('id').single();
  if (server.error) throw server.error;
  const serverId = (server.data as { id: number }).id;
  const admin = backend.client({ serviceRole: true });
  if (members.length > 0) {
    const joined = await admin.from('server_members').insert(members.map((m) => ({ server_id: serverId, user_id: m.id, role: 'member' })));
    if (joined.error) throw joined.error;
  }
  const channel = await admin.from('channels').insert({ server_id: serverId, name: names.channel, type: 'text' }).select('id').single();
  if (channel.error) throw channel.error;
  return { serverId, channelId: (channel.data as { id: number }).id };
}

/**
 * History of a text channel sealed with a recorded channel key, as readers open it without waiting for MLS:
 * `post` inserts one row by `senderId` (its own statement, so every row gets its own time) and returns its id.
 */
export async function sealedChannelHistory(
  backend: LocalBackend,
  owner: { session: Session },
  serverId: number,
  channelId: number,
): Promise<{ post(senderId: string, text: string): Promise<number> }> {
  const client = backend.client();
  await client.auth.setSession(owner.session);
  const key = Buffer.from(crypto.getRandomValues(new Uint8Array(32))).toString('base64');
  const epoch = await client.rpc('init_channel_key_epoch', { p_channel_id: channelId, p_server_id: serverId, p_key_base64: key });
  if (epoch.error) throw epoch.error;
  const admin = backend.client({ serviceRole: true });
  const group = await admin
    .from('mls_groups')
    .insert({ group_identifier: randomUUID(), conversation_kind: 'channel', server_id: serverId, channel_id: channelId, current_epoch: 0, is_active: true })
    .select('id')
    .single();
  if (group.error) throw group.error;
  const groupId = (group.data as { id: number }).id;
  return {
    async post(senderId, text) {
      const sealed = await encryptWithChannelKey(key, text);
      const inserted = await admin
        .from('messages')
        .insert({
          channel_id: channelId,
          sender_id: senderId,
          ciphertext: CHANNEL_CIPHERTEXT_PLACEHOLDER,
          key_epoch_id: epoch.data,
          mls_group_id: groupId,
          mls_message: { message: 'AA==' },
          msg_packet: buildRootPacket({ from_user_id: senderId, msg_content_ciphertext: sealed.ciphertext, msg_content_iv: sealed.iv }),
        })
        .select('id')
        .single();
      if (inserted.error) throw inserted.error;
      return (inserted.data as { id: number }).id;
    },
  };
}

/** A private server of `owner` with `members`, a text channel "general" and a voice channel "Lounge". */
export async function createVoiceServer(
  backend: LocalBackend,
  owner: { session: Session },
  members: { id: string }[],
): Promise<{ serverId: number; textChannel: number; voiceChannel: number }> {
  const client = backend.client();
  await client.auth.setSession(owner.session);
  const made = await client.from('servers').insert({ display_name: 'Hall', visibility: 'private' }).select('id').single();
  if (made.error) throw made.error;
  const serverId = (made.data as { id: number }).id;
  const admin = backend.client({ serviceRole: true });
  const joined = await admin.from('server_members').insert(members.map((m) => ({ server_id: serverId, user_id: m.id, role: 'member' })));
  if (joined.error) throw joined.error;
  const channel = async (name: string, type: string) => {
    const row = await admin.from('channels').insert({ server_id: serverId, name, type }).select('id').single();
    if (row.error) throw row.error;
    return (row.data as { id: number }).id;
  };
  return { serverId, textChannel: await channel('general', 'text'), voiceChannel: await channel('Lounge', 'voice') };
}

/** An init script that keeps every peer connection the page opens, so the test can read its receive statistics. */
export const RECORD_PEER_CONNECTIONS = `
(() => {
  const Original = window.RTCPeerConnection;
  const made = [];
  window.__voicePeerConnections = made;
  window.RTCPeerConnection = class extends Original {
    constructor(...args) { super(...args); made.push(this); }
  };
})();
`;

export interface AudioIn {
  packets: number;
  decoded: number;
}

/** Received and decoded audio over all open peer connections (pages with RECORD_PEER_CONNECTIONS). */
export const audioIn = (page: Page): Promise<AudioIn> =>
  page.evaluate(async () => {
    const total = { packets: 0, decoded: 0 };
    const list = (window as unknown as { __voicePeerConnections: RTCPeerConnection[] }).__voicePeerConnections;
    for (const pc of list) {
      if (pc.connectionState === 'closed') continue;
      (await pc.getStats()).forEach((s: Record<string, number | string>) => {
        if (s.type !== 'inbound-rtp' || s.kind !== 'audio') return;
        total.packets += Number(s.packetsReceived ?? 0);
        total.decoded += Number(s.totalSamplesReceived ?? 0) - Number(s.concealedSamples ?? 0);
      });
    }
    return total;
  });

/** Audio keeps arriving and decoding in the page: over 50 packets and 0.1 s at 48 kHz more than now. */
export async function expectAudioRising(page: Page): Promise<void> {
  const first = await audioIn(page);
  await expect
    .poll(() => audioIn(page), { timeout: 30000 })
    .toSatisfy((now: AudioIn) => now.packets > first.packets + 50 && now.decoded > first.decoded + 4800);
}

export const HOST_BINARY = join(REPO_ROOT, 'build/bin/halvane');
const HOST_ENGINE = process.env.HALVANE_ENGINE ?? '/usr/lib/chromium/chromium';
/** The origin the host serves its embedded client under. */
export const HOST_APP_ORIGIN = 'https://halvane.localhost';

/** Why the desktop host cannot run here, or null when it can (the Backend included). */
export function hostUnavailableReason(): string | null {
  if (!process.env.DISPLAY) return 'no DISPLAY';
  if (!existsSync(HOST_BINARY)) return 'the desktop host is not built';
  if (!existsSync(HOST_ENGINE)) return `the host's engine is missing (${HOST_ENGINE})`;
  return backendUnavailableReason();
}

export interface HostWindow {
  /** The host's window, driven over its engine's DevTools port. */
  page: Page;
  close(): Promise<void>;
}

/**
 * The desktop host (`build/bin/halvane --automation`, a fresh profile) with Playwright attached to its engine.
 * The embedded client carries the Backend address it was built with, so the window's origin is answered from
 * `clientDir` (a build for the test's Backend) instead; `engineArgs` are further engine flags, passed through a
 * wrapper given as the host's HALVANE_ENGINE.
 */
export async function openHostWindow(options: { clientDir: string; engineArgs?: string[] }): Promise<HostWindow> {
  const profile = tempDir('host-profile');
  const tools = tempDir('host-engine');
  const engine = join(tools, 'engine');
  const quoted = [HOST_ENGINE, ...(options.engineArgs ?? [])].map((a) => `'${a.replace(/'/g, `'\\''`)}'`).join(' ');
  writeFileSync(engine, `#!/bin/sh\nexec ${quoted} "$@"\n`, { mode: 0o755 });
  const child = spawn(HOST_BINARY, ['--automation'], {
    env: {
      ...process.env,
      HALVANE_PROFILE_DIR: profile,
      HALVANE_ENGINE: engine,
      HALVANE_UPDATE_ENDPOINT: 'http://127.0.0.1:9/downloads/latest.json',
      NO_AT_BRIDGE: '1',
    },
    stdio: ['ignore', 'inherit', 'inherit'],
  });
  const exited = new Promise<void>((done) => child.once('exit', () => done()));
  let browser: Browser | undefined;
  const close = async () => {
    try {
      const cdp = await browser?.newBrowserCDPSession();
      await Promise.race([cdp?.send('Browser.close'), new Promise((r) => setTimeout(r, 5000))]);
    } catch {
      // the engine is already gone
    }
    await browser?.close().catch(() => undefined);
    // Closing the engine's window ends the host.
    if (child.exitCode === null && child.signalCode === null) {
      const timer = setTimeout(() => child.kill('SIGKILL'), 15000);
      await exited;
      clearTimeout(timer);
    }
    rmSync(profile, { recursive: true, force: true });
    rmSync(tools, { recursive: true, force: true });
  };
  try {
    const portFile = join(profile, 'engine', 'DevToolsActivePort');
    const deadline = Date.now() + 60000;
    let port = '';
    while (!port) {
      if (child.exitCode !== null) throw new Error(`the host exited with ${child.exitCode}`);
      if (Date.now() > deadline) throw new Error('the host opened no DevTools port');
      port = existsSync(portFile) ? readFileSync(portFile, 'utf8').split('\n')[0] : '';
      if (!port) await new Promise((r) => setTimeout(r, 100));
    }
    browser = await chromium.connectOverCDP(`http://127.0.0.1:${port}`);
    const context = browser.contexts()[0];
    await context.route(`${HOST_APP_ORIGIN}/**`, (route) => {
      const { file, contentType } = staticFile(options.clientDir, route.request().url());
      return route.fulfill({ status: 200, headers: { 'Content-Type': contentType, 'Cache-Control': 'no-store' }, body: readFileSync(file) });
    });
    let page: Page | undefined;
    while (!(page = context.pages().find((p) => p.url().startsWith(HOST_APP_ORIGIN)))) {
      if (Date.now() > deadline) throw new Error('the host window did not load its entry page');
      await new Promise((r) => setTimeout(r, 100));
    }
    return { page, close };
  } catch (error) {
    await close();
    throw error;
  }
}
