// The local voice service with the unchanged voice SDK in Chromium: tokens from the Backend's livekit-token
// function, two-party audio, leave, refused tokens, and end-to-end encrypted media it forwards without reading.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import {
  MEDIA_CHROMIUM_ARGS,
  backendUnavailableReason,
  createSignedInUser,
  launchBrowser,
  serveVoicePage,
  startLocalBackend,
  startVoiceService,
  type BrowserSession,
  type LocalBackend,
  type StaticServer,
  type VoiceService,
} from './harness';
import { createVoiceToken, dmRoomName } from '../../backend/functions/_shared/livekit';
import type { Inbound, JoinOptions } from './voice-page/entry';

const skip = backendUnavailableReason();

async function openPage(browser: BrowserSession, pageUrl: string): Promise<Page> {
  const page = await browser.context.newPage();
  page.on('pageerror', (e) => console.error('[page]', e.message));
  if (process.env.HALVANE_VOICE_DEBUG) page.on('console', (m) => console.error('[console]', m.text()));
  await page.goto(pageUrl);
  await page.waitForFunction(() => !!window.voice);
  return page;
}

const join = (page: Page, url: string, token: string, options: JoinOptions = {}) =>
  page.evaluate(([u, t, o]) => window.voice.join(u, t, o), [url, token, options] as const);
const inbound = (page: Page): Promise<Inbound[]> => page.evaluate(() => window.voice.inbound());

/** Waits until the page receives audio from `identity` and decodes it (both counters rising). */
async function expectAudioFrom(page: Page, identity: string) {
  const first = await waitForInbound(page, identity);
  await expect
    .poll(async () => (await inbound(page)).find((s) => s.identity === identity && s.kind === 'audio'), { timeout: 20000 })
    .toSatisfy((s: Inbound | undefined) => !!s && s.packetsReceived > first.packetsReceived + 50 && s.samplesDecoded > first.samplesDecoded);
}

async function waitForInbound(page: Page, identity: string): Promise<Inbound> {
  let found: Inbound | undefined;
  await expect
    .poll(async () => (found = (await inbound(page)).find((s) => s.identity === identity && s.kind === 'audio')), { timeout: 20000 })
    .toBeTruthy();
  return found!;
}

describe.skipIf(skip)('voice service with the voice SDK', () => {
  let voice: VoiceService;
  let backend: LocalBackend;
  let pageServer: StaticServer;
  let browser: BrowserSession;

  beforeAll(async () => {
    voice = await startVoiceService();
    backend = await startLocalBackend({ extraArgs: voice.backendArgs });
    pageServer = await serveVoicePage();
    browser = await launchBrowser({ args: MEDIA_CHROMIUM_ARGS });
  });

  afterAll(async () => {
    await browser?.close();
    await pageServer?.close();
    await backend?.stop();
    await voice?.stop();
  });

  async function functionToken(session: { access_token: string }, roomName: string, participantName: string) {
    const res = await fetch(`${backend.url}/functions/v1/livekit-token`, {
      method: 'POST',
      headers: { Authorization: `Bearer ${session.access_token}`, 'Content-Type': 'application/json', apikey: backend.anonKey },
      body: JSON.stringify({ roomName, participantName }),
    });
    expect(res.status).toBe(200);
    return (await res.json()) as { token: string; url: string };
  }

  it('two participants with tokens from the function hear each other, and one leaving updates the other', async () => {
    const a = await createSignedInUser(backend, 'va', 'Ann');
    const b = await createSignedInUser(backend, 'vb', 'Ben');
    const room = dmRoomName(a.id, b.id);
    const ta = await functionToken(a.session, room, 'Ann');
    const tb = await functionToken(b.session, room, 'Ben');
    expect(ta.url).toBe(voice.url);

    const pa = await openPage(browser, pageServer.url);
    const pb = await openPage(browser, pageServer.url);
    await join(pa, ta.url, ta.token);
    await join(pb, tb.url, tb.token);

    await expect.poll(() => pa.evaluate(() => window.voice.remoteIdentities())).toEqual([b.id]);
    await expect.poll(() => pb.evaluate(() => window.voice.remoteIdentities())).toEqual([a.id]);
    await Promise.all([expectAudioFrom(pa, b.id), expectAudioFrom(pb, a.id)]);
    // The fake microphone beeps: each side sees the other among the active speakers at some point.
    await expect.poll(() => pb.evaluate(() => window.voice.speakers()), { timeout: 10000 }).toContain(a.id);

    // Mute reaches the other side.
    await pa.evaluate(() => window.voice.setMicMuted(true));
    await expect.poll(() => pb.evaluate(() => window.voice.remoteMuted())).toEqual({ [a.id]: true });
    await pa.evaluate(() => window.voice.setMicMuted(false));
    await expect.poll(() => pb.evaluate(() => window.voice.remoteMuted())).toEqual({ [a.id]: false });

    await pa.evaluate(() => window.voice.leave());
    await expect.poll(() => pb.evaluate(() => window.voice.remoteIdentities())).toEqual([]);
    await pa.close();
    await pb.close();
  });

  it('refuses tokens it did not issue and the SDK reports them as not allowed', async () => {
    const now = Math.floor(Date.now() / 1000);
    const base = { apiKey: voice.apiKey, apiSecret: voice.apiSecret, identity: 'u1', name: 'U', room: 'r1' };
    const page = await openPage(browser, pageServer.url);
    for (const token of [
      await createVoiceToken({ ...base, apiSecret: 'not-the-secret' }),
      await createVoiceToken({ ...base, apiKey: 'other-key' }),
      await createVoiceToken({ ...base, now: now - 7200, ttlSeconds: 60 }),
    ]) {
      const error = await page.evaluate(
        ([u, t]) => window.voice.join(u, t).then(() => 'joined', (e) => `${e?.name}: ${e?.message} ${e?.status ?? ''}`),
        [voice.url, token] as const,
      );
      expect(error).toMatch(/401/);
    }
    await page.close();
  });

  it('forwards end-to-end encrypted audio and video: the same key decodes, another key cannot', async () => {
    const room = `e2ee-${Date.now()}`;
    const token = (identity: string) => createVoiceToken({ apiKey: voice.apiKey, apiSecret: voice.apiSecret, identity, name: identity, room });
    const [pa, pb, pc] = await Promise.all([1, 2, 3].map(() => openPage(browser, pageServer.url)));
    await join(pa, voice.url, await token('a'), { e2eeKey: 'room key one', video: true });
    await join(pb, voice.url, await token('b'), { e2eeKey: 'room key one' });
    await join(pc, voice.url, await token('c'), { e2eeKey: 'another key' });

    await expectAudioFrom(pb, 'a');
    await expect
      .poll(async () => (await inbound(pb)).find((s) => s.identity === 'a' && s.kind === 'video')?.framesDecoded ?? 0, { timeout: 20000 })
      .toBeGreaterThan(10);

    // The third participant receives the same packets but decodes nothing of them.
    const before = await waitForInbound(pc, 'a');
    await expect
      .poll(async () => (await inbound(pc)).find((s) => s.identity === 'a' && s.kind === 'audio')!.packetsReceived, { timeout: 20000 })
      .toBeGreaterThan(before.packetsReceived + 100);
    const after = (await inbound(pc)).filter((s) => s.identity === 'a');
    expect(after.find((s) => s.kind === 'audio')!.samplesDecoded).toBe(before.samplesDecoded);
    expect(after.find((s) => s.kind === 'video')?.framesDecoded ?? 0).toBe(0);
    expect(await pc.evaluate(() => window.voice.encryptionErrors())).toBeGreaterThan(0);
    await Promise.all([pa, pb, pc].map((p) => p.close()));
  });

  it('renegotiates as participants come and go, and past the bound of ended sections the SDK joins anew', async () => {
    // A service of its own that allows one ended section per subscriber connection.
    const small = await startVoiceService({ limits: { endedSections: 1 } });
    const room = `churn-${Date.now()}`;
    const token = (identity: string) => createVoiceToken({ apiKey: small.apiKey, apiSecret: small.apiSecret, identity, name: identity, room });
    const arrive = async (identity: string) => {
      const page = await openPage(browser, pageServer.url);
      await join(page, small.url, await token(identity));
      return page;
    };
    try {
      const stay = await arrive('stay');
      for (const identity of ['first', 'second', 'third']) {
        // The second one leaving ends a second section of stay's: stay is asked to join anew and does.
        const other = await arrive(identity);
        await Promise.all([expectAudioFrom(stay, identity), expectAudioFrom(other, 'stay')]);
        await other.close();
        await expect.poll(() => stay.evaluate(() => window.voice.remoteIdentities())).toEqual([]);
      }
      expect(await stay.evaluate(() => window.voice.state())).toBe('connected');
      await stay.close();
    } finally {
      await small.stop();
    }
  });
});
