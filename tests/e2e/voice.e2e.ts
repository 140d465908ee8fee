// Voice in the client, in Chromium with fake media devices, against the local Backend and the local voice
// service: two members in a voice channel (tiles, presence in the channel list, audio both ways, encrypted
// media with one shared key), one leaving, and a one-to-one call started from the conversation header.

import type { Session } from '@supabase/supabase-js';
import type { Page } from 'playwright-core';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import {
  createSignedInUser,
  MEDIA_CHROMIUM_ARGS,
  RECORD_PEER_CONNECTIONS,
  REPO_ROOT,
  backendUnavailableReason,
  buildAndServeClient,
  createVoiceServer,
  expectAudioRising,
  launchBrowser,
  openShell,
  serveVoicePage,
  startLocalBackend,
  startVoiceService,
  type BrowserSession,
  type LocalBackend,
  type ServedClient,
  type StaticServer,
  type VoiceService,
} from './harness';
import type { Inbound } from './voice-page/entry';
import { getDMRoomName } from '../../client/voice/voiceModel';

const skipReason = backendUnavailableReason();
if (skipReason) console.warn(`[e2e] skipping the voice suite: ${skipReason}`);

interface Account {
  id: string;
  session: Session;
  name: string;
}

describe.skipIf(!!skipReason)('voice rooms in the client', () => {
  let voice: VoiceService;
  let backend: LocalBackend;
  let client: ServedClient;
  let alice: Account;
  let bob: Account;
  let carol: Account;
  let sdkPage: StaticServer;
  let serverId: number;
  let textChannel: number;
  let voiceChannel: number;
  const browsers: BrowserSession[] = [];
  const decryptFailures: string[] = [];

  async function account(prefix: string, name: string): Promise<Account> {
    return { ...(await createSignedInUser(backend, prefix, name)), name };
  }

  async function open(who: Account, state: Record<string, unknown>): Promise<Page> {
    const browser = await launchBrowser({ args: MEDIA_CHROMIUM_ARGS });
    browsers.push(browser);
    await browser.context.addInitScript(RECORD_PEER_CONNECTIONS);
    const page = browser.page;
    page.on('dialog', (dialog) => void dialog.accept());
    page.on('console', (m) => {
      if (m.text().includes('media decryption failed')) decryptFailures.push(`${who.name}: ${m.text()}`);
      if (process.env.HALVANE_VOICE_DEBUG) console.error(`[${who.name}] ${m.type()}: ${m.text()}`);
    });
    await openShell(page, client.url, who, state);
    return page;
  }

  const inChannel = () => ({ mode: 'servers', selectedServerId: serverId, selectedChannelId: textChannel, mainContentView: 'default' });
  const voiceRow = (page: Page) => page.locator('[data-channel-list] button[data-halvane-channel-id]', { hasText: 'Lounge' });
  const participants = (page: Page) => page.locator(`[data-voice-participants="${voiceChannel}"] [data-voice-participant]`);
  const room = (page: Page) => page.locator('[data-voice-room]');

  async function voiceToken(who: Account, roomName: string): Promise<{ token: string; url: string }> {
    const res = await fetch(`${backend.url}/functions/v1/livekit-token`, {
      method: 'POST',
      headers: { Authorization: `Bearer ${who.session.access_token}`, 'Content-Type': 'application/json' },
      body: JSON.stringify({ roomName, participantName: who.name, participantIdentity: who.id }),
    });
    expect(res.status).toBe(200);
    return res.json();
  }

  beforeAll(async () => {
    voice = await startVoiceService();
    backend = await startLocalBackend({ extraArgs: voice.backendArgs });
    [client, sdkPage, alice, bob, carol] = await Promise.all([
      buildAndServeClient({ backendUrl: backend.url, publishableKey: backend.anonKey }),
      serveVoicePage(),
      account('alice', 'Alice'),
      account('bob', 'Bob'),
      account('carol', 'Carol'),
    ]);
    ({ serverId, textChannel, voiceChannel } = await createVoiceServer(backend, alice, [bob, carol]));
  });

  afterAll(async () => {
    for (const b of browsers) await b.close().catch(() => undefined);
    await client?.close();
    await sdkPage?.close();
    await backend?.stop();
    await voice?.stop();
  });

  it('two members join a voice channel: tiles, presence, audio both ways under one shared key, and leaving', async () => {
    const pageA = await open(alice, inChannel());
    const pageB = await open(bob, inChannel());

    await voiceRow(pageA).click();
    await expect.poll(() => room(pageA).getAttribute('data-voice-state'), { timeout: 60000 }).toBe('connected');
    // Bob speaks through the input-volume stage at half gain.
    await pageB.locator('[data-user-bar-audio]').getByRole('button', { name: 'Microphone options' }).click();
    await pageB.getByRole('dialog', { name: 'Microphone' }).getByRole('group', { name: 'Input volume' }).getByRole('button', { name: '50' }).click();
    await pageB.keyboard.press('Escape');
    await voiceRow(pageB).click();
    await expect.poll(() => room(pageB).getAttribute('data-voice-state'), { timeout: 60000 }).toBe('connected');

    for (const page of [pageA, pageB]) {
      await expect.poll(() => page.locator('[data-voice-tile]').count(), { timeout: 30000 }).toBe(2);
      await expect.poll(() => participants(page).evaluateAll((els) => els.map((e) => e.getAttribute('data-voice-participant')).sort()), { timeout: 30000 })
        .toEqual([alice.id, bob.id].sort());
      await expect.poll(() => page.locator('[data-voice-e2e]').isVisible()).toBe(true);
      await expect.poll(() => page.locator('[data-voice-status-row]').textContent()).toContain('Lounge / Hall - 2 in voice');
    }
    // Own tile first, marked; the other by the name the server's member list gives.
    await expect.poll(() => pageA.locator('[data-voice-tile]').first().getAttribute('aria-label')).toBe('Alice (You)');
    await expect.poll(() => pageA.locator(`[data-voice-tile="${bob.id}"]`).getAttribute('aria-label')).toBe('Bob');

    mkdirSync(join(REPO_ROOT, 'test-artifacts'), { recursive: true });
    await pageA.screenshot({ path: join(REPO_ROOT, 'test-artifacts/voice-room.png') });

    // Each hears the other: packets arrive and decode. Frames sealed with another key would not decrypt.
    await Promise.all([expectAudioRising(pageA), expectAudioRising(pageB)]);
    expect(decryptFailures).toEqual([]);
    await expect.poll(() => pageB.locator(`audio[data-voice-audio="${alice.id}"]`).count()).toBe(1);

    // A member whose media key is another one receives the frames but decodes none, and the two clients
    // cannot read hers.
    const outsider = await browsers[0].context.newPage();
    await outsider.goto(sdkPage.url);
    await outsider.waitForFunction(() => !!window.voice);
    const { token, url } = await voiceToken(carol, String(voiceChannel));
    await outsider.evaluate(([u, t]) => window.voice.join(u, t, { e2eeKey: 'not the room key' }), [url, token] as const);
    const heard = (): Promise<Inbound[]> => outsider.evaluate(() => window.voice.inbound());
    await expect.poll(async () => (await heard()).filter((s) => s.kind === 'audio' && s.packetsReceived > 50).length, { timeout: 30000 }).toBe(2);
    expect((await heard()).every((s) => s.samplesDecoded === 0)).toBe(true);
    await expect.poll(() => outsider.evaluate(() => window.voice.encryptionErrors()), { timeout: 30000 }).toBeGreaterThan(0);
    await expect.poll(() => decryptFailures.length, { timeout: 30000 }).toBeGreaterThan(0);
    await outsider.evaluate(() => window.voice.leave());
    await outsider.close();
    await expect.poll(() => pageA.locator('[data-voice-tile]').count(), { timeout: 30000 }).toBe(2);
    decryptFailures.length = 0;

    // The room stays joined while Alice looks at the text channel.
    await pageA.locator('[data-channel-list] button[data-halvane-channel-id]', { hasText: 'general' }).click();
    await expect.poll(() => pageA.locator('[data-voice-host]').getAttribute('data-voice-host')).toBe('hidden');
    await expect.poll(() => room(pageA).getAttribute('data-voice-state')).toBe('connected');

    // Alice leaves from the status row; Bob's list and tiles follow.
    await pageA.getByRole('button', { name: 'Leave voice' }).click();
    await expect.poll(() => participants(pageB).evaluateAll((els) => els.map((e) => e.getAttribute('data-voice-participant'))), { timeout: 30000 }).toEqual([bob.id]);
    await expect.poll(() => pageB.locator('[data-voice-tile]').count(), { timeout: 30000 }).toBe(1);
    await expect.poll(() => room(pageA).count()).toBe(0);
    await expect.poll(() => participants(pageA).evaluateAll((els) => els.map((e) => e.getAttribute('data-voice-participant')))).toEqual([bob.id]);
    await pageB.getByRole('button', { name: 'Leave voice' }).click();
  });

  it('a call from the conversation header joins the two users\u2019 "dm-" room', async () => {
    const dmRoom = getDMRoomName(alice.id, bob.id);
    const withPeer = (peer: string) => ({ mode: 'dm', selectedDmUserId: peer, mainContentView: 'default' });
    const pageA = await open(alice, withPeer(bob.id));
    const pageB = await open(bob, withPeer(alice.id));

    await pageA.getByRole('button', { name: 'Start voice call' }).click();
    await expect.poll(() => room(pageA).getAttribute('data-voice-room')).toBe(dmRoom);
    await pageB.getByRole('button', { name: 'Start video call' }).click();
    await expect.poll(() => room(pageB).getAttribute('data-voice-room')).toBe(dmRoom);
    for (const page of [pageA, pageB]) {
      await expect.poll(() => room(page).getAttribute('data-voice-state'), { timeout: 60000 }).toBe('connected');
      await expect.poll(() => page.locator('[data-voice-tile]').count(), { timeout: 30000 }).toBe(2);
      await expect.poll(() => page.locator('[data-voice-e2e]').isVisible()).toBe(true);
    }
    await Promise.all([expectAudioRising(pageA), expectAudioRising(pageB)]);
    expect(decryptFailures).toEqual([]);

    // The user bar's mute reaches the room and the in-call button cannot undo it; deafening mutes too, and
    // undeafening leaves the microphone muted.
    const bar = pageA.locator('[data-user-bar-audio]');
    const tileOfA = pageB.locator(`[data-voice-tile="${alice.id}"] [data-mic-off]`);
    await bar.getByRole('button', { name: 'Mute microphone' }).click();
    await expect.poll(() => tileOfA.count(), { timeout: 30000 }).toBe(1);
    await expect.poll(() => room(pageA).getByRole('button', { name: 'Turn on microphone' }).isDisabled()).toBe(true);
    await bar.getByRole('button', { name: 'Unmute microphone' }).click();
    await expect.poll(() => tileOfA.count(), { timeout: 30000 }).toBe(0);
    await bar.getByRole('button', { name: 'Deafen' }).click();
    await expect.poll(() => bar.getByRole('button', { name: 'Unmute microphone' }).count()).toBe(1);
    await expect.poll(() => room(pageA).getByRole('button', { name: 'Unmute call audio' }).isDisabled()).toBe(true);
    await expect.poll(() => tileOfA.count(), { timeout: 30000 }).toBe(1);
    await bar.getByRole('button', { name: 'Undeafen' }).click();
    await expect.poll(() => bar.getByRole('button', { name: 'Unmute microphone' }).count()).toBe(1);
    const stored = await pageA.evaluate(() => JSON.parse(localStorage.getItem('halvane.userbar.audio.v1') ?? '{}'));
    expect(stored).toMatchObject({ micMuted: true, deafened: false });

    // Collapsed, the call is a status line in the conversation and the header offers to resume it.
    await pageA.getByRole('button', { name: 'Minimize call' }).click();
    await expect.poll(() => pageA.getByRole('button', { name: 'Show call' }).textContent()).toMatch(/^In call for \d+:\d\d$/);
    await pageA.getByRole('button', { name: 'Resume Call' }).click();
    await expect.poll(() => pageA.locator('[data-voice-host]').getAttribute('data-voice-host')).toBe('full');
    await pageA.getByRole('button', { name: 'End call' }).click();
    await expect.poll(() => pageB.locator('[data-voice-tile]').count(), { timeout: 30000 }).toBe(1);
  });

  it('the user bar pop-ups write the audio record at once and lead to the Voice & Video settings', async () => {
    const page = await open(carol, inChannel());
    const bar = page.locator('[data-user-bar-audio]');
    const record = () => page.evaluate(() => JSON.parse(localStorage.getItem('halvane.userbar.audio.v1') ?? '{}'));

    await bar.getByRole('button', { name: 'Microphone options' }).click();
    const mic = page.getByRole('dialog', { name: 'Microphone' });
    await expect.poll(() => mic.textContent()).toContain('Microphone liveTap to mute your calls.');
    await expect.poll(() => mic.getByRole('group', { name: 'Input device' }).getByRole('button').first().textContent()).toBe('System Default');
    await mic.getByRole('group', { name: 'Input volume' }).getByRole('button', { name: '50' }).click();
    await expect.poll(record).toMatchObject({ inputVolume: 50 });
    await expect.poll(() => mic.getByRole('group', { name: 'Input volume' }).textContent()).toContain('50%');
    await mic.getByRole('button', { name: /Microphone live/ }).click();
    await expect.poll(record).toMatchObject({ micMuted: true });
    await expect.poll(() => mic.textContent()).toContain('Microphone mutedTap to unmute your calls.');

    // The other arrow replaces the open pop-up; its row deafens.
    await bar.getByRole('button', { name: 'Audio options' }).click();
    const audio = page.getByRole('dialog', { name: 'Audio' });
    await audio.getByRole('button', { name: /Headphones live/ }).click();
    await expect.poll(record).toMatchObject({ deafened: true, micMuted: true });
    await audio.getByRole('group', { name: 'Output volume' }).getByRole('button', { name: '25' }).click();
    await expect.poll(record).toMatchObject({ outputVolume: 25 });
    await audio.getByRole('button', { name: /Audio settings/ }).click();

    const section = page.locator('[data-settings-section="voice"]');
    await expect.poll(() => section.locator('[data-settings-block]').evaluateAll((els) => els.map((e) => e.getAttribute('data-settings-block'))))
      .toEqual(['AUDIO INPUT', 'INPUT VOLUME', 'AUDIO OUTPUT', 'OUTPUT VOLUME', 'VIDEO INPUT']);
    await expect.poll(() => section.locator('[data-settings-block="OUTPUT VOLUME"] [data-volume-value]').textContent()).toBe('25%');
    await section.locator('[data-settings-block="INPUT VOLUME"]').getByRole('button', { name: '100' }).click();
    await expect.poll(record).toMatchObject({ inputVolume: 100 });
  });
});
