// Encrypted attachments in Chromium against the local Backend: a member sends an image and a PDF in a channel,
// the other member previews them and downloads identical bytes; the stored objects are not the plaintext; a
// file over the limit is refused before anything is uploaded; a file over 256 MB goes through in pieces.

import type { Session } from '@supabase/supabase-js';
import type { Page } from 'playwright-core';
import { createHash, randomBytes, randomUUID } from 'node:crypto';
import { closeSync, createReadStream, mkdtempSync, openSync, readFileSync, rmSync, writeFileSync, writeSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import {
  backendUnavailableReason,
  storeSession,
  buildAndServeClient,
  launchBrowser,
  startBackendServingClient,
  startLocalBackend,
  type BrowserSession,
  type LocalBackend,
  type ServedClient,
} from './harness';

const skipReason = backendUnavailableReason();
if (skipReason) console.warn(`[e2e] skipping the attachments suite: ${skipReason}`);

const PNG = Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==', 'base64');
const PDF = Buffer.from('%PDF-1.4\n1 0 obj<</Type/Catalog/Pages 2 0 R>>endobj 2 0 obj<</Type/Pages/Kids[]/Count 0>>endobj\ntrailer<</Root 1 0 R>>\n%%EOF\n');

interface Account {
  id: string;
  session: Session;
}

async function makeAccount(backend: LocalBackend, prefix: string, name: string): Promise<Account> {
  const tag = randomUUID().slice(0, 8);
  const email = `${prefix}-${tag}@example.test`;
  const password = `Pw-${randomUUID()}!`;
  const { id } = await backend.createUser(email, password, { username: `${prefix}_${tag}`, display_name: name, age_range: '18_plus' });
  const { data, error } = await backend.client().auth.signInWithPassword({ email, password });
  if (error || !data.session) throw error ?? new Error('no session');
  return { id, session: data.session };
}

describe.skipIf(!!skipReason)('encrypted attachments', () => {
  let backend: LocalBackend;
  let client: ServedClient;
  let alice: Account;
  let bob: Account;
  const browsers: BrowserSession[] = [];
  let serverId: number;
  let channelId: number;

  async function open(who: Account): Promise<Page> {
    const browser = await launchBrowser();
    browsers.push(browser);
    const page = browser.page;
    await storeSession(page, client.url, who.session, {
      userId: who.id,
      state: { mode: 'servers', selectedServerId: serverId, selectedChannelId: channelId, mainContentView: 'default' },
    });
    await page.goto(`${client.url}/(shell)`);
    await page.waitForSelector('[data-message-list], [data-empty-state]', { timeout: 60000 });
    await page.getByRole('textbox', { name: 'Message' }).waitFor();
    return page;
  }

  beforeAll(async () => {
    backend = await startLocalBackend();
    [client, alice, bob] = await Promise.all([
      buildAndServeClient({ backendUrl: backend.url, publishableKey: backend.anonKey }),
      makeAccount(backend, 'alice', 'Alice'),
      makeAccount(backend, 'bob', 'Bob'),
    ]);
    const owner = backend.client();
    await owner.auth.setSession(alice.session);
    const made = await owner.from('servers').insert({ display_name: 'Files', visibility: 'private' }).select('id').single();
    if (made.error) throw made.error;
    serverId = (made.data as { id: number }).id;
    const admin = backend.client({ serviceRole: true });
    const joined = await admin.from('server_members').insert({ server_id: serverId, user_id: bob.id, role: 'member' });
    if (joined.error) throw joined.error;
    const channel = await admin.from('channels').insert({ server_id: serverId, name: 'files', type: 'text' }).select('id').single();
    if (channel.error) throw channel.error;
    channelId = (channel.data as { id: number }).id;
  }, 240_000);

  afterAll(async () => {
    for (const browser of browsers) await browser.close().catch(() => undefined);
    await client?.close();
    await backend?.stop();
  });

  it('an image and a PDF arrive encrypted; the other member previews and downloads identical bytes', async () => {
    const [pageA, pageB] = await Promise.all([open(alice), open(bob)]);
    await pageB.waitForTimeout(1500);

    await pageA.locator('[data-attach-input]').setInputFiles([
      { name: 'dot.png', mimeType: 'image/png', buffer: PNG },
      { name: 'paper.pdf', mimeType: 'application/pdf', buffer: PDF },
    ]);
    await pageA.locator('[data-pending-file="dot.png"]').waitFor();
    expect(await pageA.locator('[data-pending-file="paper.pdf"]').innerText()).toContain(`${PDF.length} B`);
    const box = pageA.getByRole('textbox', { name: 'Message' });
    await box.fill('two files');
    await box.press('Enter');
    await expect.poll(() => pageA.locator('[data-pending-files]').count(), { timeout: 60000 }).toBe(0);

    const image = pageB.locator('[data-attachment-chip="dot.png"] [data-attachment-image]');
    await image.waitFor({ timeout: 60000 });
    await expect.poll(() => image.evaluate((img) => (img as HTMLImageElement).naturalWidth), { timeout: 30000 }).toBe(1);
    expect(await pageB.locator('[data-attachment-chip="paper.pdf"]').getAttribute('data-attachment-kind')).toBe('pdf');

    for (const [name, bytes] of [['dot.png', PNG], ['paper.pdf', PDF]] as const) {
      const [download] = await Promise.all([
        pageB.waitForEvent('download'),
        pageB.locator(`[data-attachment-chip="${name}"] [data-attachment-download]`).click(),
      ]);
      expect(download.suggestedFilename()).toBe(name);
      expect(readFileSync((await download.path())!)).toEqual(bytes);
    }

    const admin = backend.client({ serviceRole: true });
    const rows = await admin.from('message_attachments').select('storage_path, status, channel_message_id').eq('uploader_id', alice.id);
    expect(rows.data).toHaveLength(2);
    for (const row of rows.data as Array<{ storage_path: string; status: string; channel_message_id: number | null }>) {
      expect(row.status).toBe('finalised');
      expect(row.channel_message_id).not.toBeNull();
      const stored = Buffer.from(await (await admin.storage.from('message-attachments').download(row.storage_path)).data!.arrayBuffer());
      expect(stored.length === PNG.length + 16 || stored.length === PDF.length + 16).toBe(true);
      expect(stored.includes(PNG.subarray(0, 8)) || stored.includes(Buffer.from('%PDF'))).toBe(false);
    }

    // A file over the 25 MB limit is refused with the alert; nothing is reserved.
    // From a file on disk: the same bytes as a buffer cross the browser protocol slowly on a loaded machine.
    const bigDir = mkdtempSync(join(tmpdir(), 'halvane-big-'));
    writeFileSync(join(bigDir, 'big.bin'), Buffer.alloc(26_214_401));
    await pageA.locator('[data-attach-input]').setInputFiles(join(bigDir, 'big.bin'));
    rmSync(bigDir, { recursive: true, force: true });
    await pageA.getByRole('button', { name: 'Send' }).click();
    const alert = pageA.getByRole('alertdialog');
    await alert.waitFor();
    expect(await alert.innerText()).toContain('big.bin is over the 25 MB upload limit.');
    const after = await admin.from('message_attachments').select('id').eq('uploader_id', alice.id);
    expect(after.data).toHaveLength(2);
  }, 240_000);

  it('a file over 256 MB is sealed in pieces, stored as one sealed object and downloaded whole', async () => {
    for (const browser of browsers.splice(0)) await browser.close();
    const admin = backend.client({ serviceRole: true });
    await admin.from('users').update({ tier: 'gold' }).eq('auth_id', alice.id);
    const size = 300 * 1_048_576 + 5; // not a whole number of pieces
    const dir = mkdtempSync(join(tmpdir(), 'halvane-large-'));
    const path = join(dir, 'large.bin');
    const fd = openSync(path, 'w');
    const block = randomBytes(1_048_576);
    const digest = createHash('sha256');
    for (let left = size, n = 0; left > 0; left -= block.length, n++) {
      block.writeUInt32BE(n, 0); // every megabyte differs
      const piece = block.subarray(0, Math.min(left, block.length));
      writeSync(fd, piece);
      digest.update(piece);
    }
    closeSync(fd);
    try {
      const [pageA, pageB] = await Promise.all([open(alice), open(bob)]);
      await pageA.locator('[data-attach-input]').setInputFiles(path);
      await pageA.locator('[data-pending-file="large.bin"]').waitFor();
      await pageA.getByRole('button', { name: 'Send' }).click();
      await expect.poll(() => pageA.locator('[data-pending-files]').count(), { timeout: 180_000 }).toBe(0);
      expect(await pageA.getByRole('alertdialog').count()).toBe(0);
      // The sealed copy waited in the origin's private files and is gone once uploaded.
      const staged = await pageA.evaluate(async () => {
        const dir = await (await navigator.storage.getDirectory()).getDirectoryHandle('sealed-attachments');
        let left = 0;
        for await (const _ of (dir as any).keys()) left++;
        return left;
      });
      expect(staged).toBe(0);

      const row = await admin.from('message_attachments').select('storage_path, status').eq('uploader_id', alice.id).eq('file_name', 'large.bin').single();
      expect(row.data?.status).toBe('finalised');
      const listed = await admin.storage.from('message-attachments').list(alice.id, { search: row.data!.storage_path.split('/')[1] });
      expect(listed.data?.[0]?.metadata?.size).toBe(size + 16);

      const chip = pageB.locator('[data-attachment-chip="large.bin"]');
      await chip.waitFor({ timeout: 60_000 });
      const [download] = await Promise.all([
        pageB.waitForEvent('download', { timeout: 180_000 }),
        chip.locator('[data-attachment-download]').click(),
      ]);
      const received = createHash('sha256');
      for await (const piece of createReadStream((await download.path())!)) received.update(piece as Buffer);
      expect(received.digest('hex')).toBe(digest.digest('hex'));
    } finally {
      rmSync(dir, { recursive: true, force: true });
    }
  }, 600_000);
});

describe.skipIf(!!skipReason)('encrypted attachments in a one-to-one conversation', () => {
  let backend: LocalBackend;
  let client: ServedClient;
  const browsers: BrowserSession[] = [];
  let alice: Account;
  let bob: Account;

  async function device(who: Account, peer: Account): Promise<Page> {
    const browser = await launchBrowser();
    browsers.push(browser);
    const page = browser.page;
    await storeSession(page, client.url, who.session, { userId: who.id, state: { mode: 'dm', selectedDmUserId: peer.id, mainContentView: 'default' } });
    await page.goto(`${client.url}/(shell)`);
    await page.waitForSelector(`[data-dm-conversation="${peer.id}"]`, { timeout: 60000 });
    await page.getByRole('textbox', { name: 'Message' }).waitFor();
    return page;
  }

  async function published(who: Account) {
    const admin = backend.client({ serviceRole: true });
    await expect
      .poll(async () => {
        const { data } = await admin.from('user_devices').select('id, mls_key_packages(id)').eq('user_id', who.id);
        return (data ?? []).filter((d: any) => (d.mls_key_packages ?? []).length > 0).length;
      }, { timeout: 60000 })
      .toBe(1);
  }

  beforeAll(async () => {
    ({ backend, client } = await startBackendServingClient());
    [alice, bob] = await Promise.all([makeAccount(backend, 'alice', 'Alice'), makeAccount(backend, 'bob', 'Bob')]);
  }, 240_000);

  afterAll(async () => {
    for (const browser of browsers) await browser.close().catch(() => undefined);
    await client?.close();
    await backend?.stop();
  });

  it('the partner previews the image and downloads identical bytes', async () => {
    const b = await device(bob, alice);
    const a = await device(alice, bob);
    await published(bob);
    await published(alice);
    await b.waitForTimeout(1500);

    await a.locator('[data-attach-input]').setInputFiles({ name: 'dot.png', mimeType: 'image/png', buffer: PNG });
    await a.locator('[data-pending-file="dot.png"]').waitFor();
    const box = a.getByRole('textbox', { name: 'Message' });
    await box.fill('a picture');
    await box.press('Enter');
    await expect.poll(() => a.locator('[data-pending-files]').count(), { timeout: 60000 }).toBe(0);

    const image = b.locator('[data-attachment-chip="dot.png"] [data-attachment-image]');
    await image.waitFor({ timeout: 60000 });
    const [download] = await Promise.all([b.waitForEvent('download'), b.locator('[data-attachment-chip="dot.png"] [data-attachment-download]').click()]);
    expect(readFileSync((await download.path())!)).toEqual(PNG);
    const rows = await backend.client({ serviceRole: true }).from('message_attachments').select('status, direct_message_id').eq('uploader_id', alice.id);
    expect(rows.data).toEqual([{ status: 'finalised', direct_message_id: expect.any(Number) }]);
  }, 240_000);
});
