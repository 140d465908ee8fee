// A call between the desktop host's window and a browser: Alice in the host (its engine with fake media devices),
// Bob in Chromium, both in one voice channel on the local Backend and the local voice service; each hears the
// other through the end-to-end encrypted media and both show the "E2E" badge.

import type { Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import {
  HOST_APP_ORIGIN,
  MEDIA_CHROMIUM_ARGS,
  RECORD_PEER_CONNECTIONS,
  buildAndServeClient,
  createSignedInUser,
  createVoiceServer,
  expectAudioRising,
  hostUnavailableReason,
  launchBrowser,
  openHostWindow,
  openShell,
  startLocalBackend,
  startVoiceService,
  type BrowserSession,
  type HostWindow,
  type LocalBackend,
  type ServedClient,
  type VoiceService,
} from './harness';

const skipReason = hostUnavailableReason();
if (skipReason) console.warn(`[e2e] skipping the call in the host window: ${skipReason}`);

describe.skipIf(!!skipReason)('a call between the host window and a browser', () => {
  let voice: VoiceService;
  let backend: LocalBackend;
  let client: ServedClient;
  let host: HostWindow | undefined;
  let browser: BrowserSession | undefined;
  const decryptFailures: string[] = [];

  beforeAll(async () => {
    voice = await startVoiceService();
    backend = await startLocalBackend({ extraArgs: voice.backendArgs });
    client = await buildAndServeClient({ backendUrl: backend.url, publishableKey: backend.anonKey });
  });

  afterAll(async () => {
    await host?.close();
    await browser?.close().catch(() => undefined);
    await client?.close();
    await backend?.stop();
    await voice?.stop();
  });

  function watch(page: Page, who: string) {
    page.on('console', (m) => {
      if (m.text().includes('media decryption failed')) decryptFailures.push(`${who}: ${m.text()}`);
      if (process.env.HALVANE_VOICE_DEBUG) console.error(`[${who}] ${m.type()}: ${m.text()}`);
    });
  }

  it('both join a voice channel, hear each other and show the E2E badge', async () => {
    const [alice, bob] = await Promise.all([createSignedInUser(backend, 'alice', 'Alice'), createSignedInUser(backend, 'bob', 'Bob')]);
    const { serverId, textChannel, voiceChannel } = await createVoiceServer(backend, alice, [bob]);
    const place = { mode: 'servers', selectedServerId: serverId, selectedChannelId: textChannel, mainContentView: 'default' };

    host = await openHostWindow({ clientDir: client.dir!, engineArgs: MEDIA_CHROMIUM_ARGS });
    await host.page.context().addInitScript(RECORD_PEER_CONNECTIONS);
    watch(host.page, 'Alice (host)');
    await openShell(host.page, HOST_APP_ORIGIN, alice, place);
    // The page is the host's: its bridge answers.
    expect(await host.page.evaluate(() => '__HALVANE_INTERNALS__' in window)).toBe(true);

    browser = await launchBrowser({ args: MEDIA_CHROMIUM_ARGS });
    await browser.context.addInitScript(RECORD_PEER_CONNECTIONS);
    watch(browser.page, 'Bob (browser)');
    await openShell(browser.page, client.url, bob, place);

    const pages = [host.page, browser.page];
    for (const page of pages) {
      await page.locator('[data-channel-list] button[data-halvane-channel-id]', { hasText: 'Lounge' }).click();
      await expect.poll(() => page.locator('[data-voice-room]').getAttribute('data-voice-state'), { timeout: 60000 }).toBe('connected');
    }
    for (const page of pages) {
      await expect.poll(() => page.locator('[data-voice-tile]').count(), { timeout: 30000 }).toBe(2);
      await expect
        .poll(() => page.locator(`[data-voice-participants="${voiceChannel}"] [data-voice-participant]`).evaluateAll((els) => els.map((e) => e.getAttribute('data-voice-participant')).sort()), { timeout: 30000 })
        .toEqual([alice.id, bob.id].sort());
      await expect.poll(() => page.locator('[data-voice-e2e]').isVisible()).toBe(true);
    }
    await Promise.all(pages.map(expectAudioRising));
    expect(decryptFailures).toEqual([]);
    await expect.poll(() => browser!.page.locator(`audio[data-voice-audio="${alice.id}"]`).count()).toBe(1);
    await expect.poll(() => host!.page.locator(`audio[data-voice-audio="${bob.id}"]`).count()).toBe(1);

    await host.page.getByRole('button', { name: 'Leave voice' }).click();
    await expect.poll(() => browser!.page.locator('[data-voice-tile]').count(), { timeout: 30000 }).toBe(1);
  });
});
