// A long channel history in Chromium: the list keeps a bounded number of rows in the DOM and the reader's
// position exactly where it was while older pages load above, while a row above the viewport grows, and while
// a new message arrives below; at the bottom it follows new messages.

import type { Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import {
  backendUnavailableReason,
  createSignedInUser,
  launchBrowser,
  openShell,
  privateServerWithChannel,
  sealedChannelHistory,
  startBackendServingClient,
  type BrowserSession,
  type LocalBackend,
  type ServedClient,
} from './harness';

const skipReason = backendUnavailableReason();
if (skipReason) console.warn(`[e2e] skipping the message list suite: ${skipReason}`);

const HISTORY = 300;

/** The first row reaching into the list's viewport and its top edge's offset from the viewport's top edge. */
function firstVisibleRow(page: Page): Promise<{ id: string; offset: number }> {
  return page.evaluate(() => {
    const list = document.querySelector('[data-message-list]')!;
    const top = list.getBoundingClientRect().top;
    const row = [...list.querySelectorAll<HTMLElement>('[data-message-id]')].find((el) => el.getBoundingClientRect().bottom > top + 1)!;
    return { id: row.dataset.messageId!, offset: row.getBoundingClientRect().top - top };
  });
}

/** The same row is first in view, within a pixel of where it was. */
function expectInPlace(now: { id: string; offset: number }, before: { id: string; offset: number }): void {
  expect(now.id).toBe(before.id);
  expect(Math.abs(now.offset - before.offset)).toBeLessThanOrEqual(1);
}

/** Resolves after two painted frames, once the list has settled. */
function afterFrames(page: Page): Promise<void> {
  return page.evaluate(() => new Promise<void>((done) => requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(done, 50)))));
}

/**
 * Samples row `id`'s offset after every painted frame until `stop` is called; a frame where the row moved or
 * left the DOM shows up in the samples.
 */
async function watchRow(page: Page, id: string): Promise<() => Promise<Array<number | null>>> {
  await page.evaluate((rowId) => {
    const samples: Array<number | null> = [];
    const w = window as unknown as { __rowSamples: typeof samples; __stopSampling: boolean };
    w.__rowSamples = samples;
    w.__stopSampling = false;
    const tick = () => {
      if (w.__stopSampling) return;
      const list = document.querySelector('[data-message-list]')!;
      const row = list.querySelector(`[data-message-id="${rowId}"]`);
      samples.push(row ? row.getBoundingClientRect().top - list.getBoundingClientRect().top : null);
      requestAnimationFrame(() => setTimeout(tick));
    };
    tick();
  }, id);
  return () =>
    page.evaluate(() => {
      const w = window as unknown as { __rowSamples: Array<number | null>; __stopSampling: boolean };
      w.__stopSampling = true;
      return w.__rowSamples;
    });
}

describe.skipIf(!!skipReason)('virtualised message list', () => {
  let backend: LocalBackend;
  let client: ServedClient;
  let browser: BrowserSession;
  let page: Page;
  let post: (senderId: string, text: string) => Promise<number>;
  let writerId: string;

  const list = () => page.locator('[data-message-list]');
  const rowCount = async () => Number(await list().getAttribute('data-row-count'));
  const domRows = () => page.locator('[data-message-list] [data-message-id]').count();
  const distanceFromBottom = () => list().evaluate((el) => el.scrollHeight - el.clientHeight - el.scrollTop);

  beforeAll(async () => {
    ({ backend, client } = await startBackendServingClient());
    const [writer, reader] = await Promise.all([createSignedInUser(backend, 'writer', 'Writer'), createSignedInUser(backend, 'reader', 'Reader')]);
    writerId = writer.id;
    const { serverId, channelId } = await privateServerWithChannel(backend, writer, [reader], { server: 'Long', channel: 'long' });
    ({ post } = await sealedChannelHistory(backend, writer, serverId, channelId));
    // Rows of different heights: senders alternate in runs (headers), some texts run over several lines.
    for (let i = 1; i <= HISTORY; i++) {
      const sender = Math.floor(i / 4) % 2 === 0 ? writer.id : reader.id;
      await post(sender, i % 7 === 0 ? `row ${i}\nsecond line\nthird line` : `row ${i}`);
    }
    browser = await launchBrowser();
    page = browser.page;
    await openShell(page, client.url, reader, { mode: 'servers', selectedServerId: serverId, selectedChannelId: channelId, mainContentView: 'default' });
  }, 300_000);

  afterAll(async () => {
    await browser?.close();
    await client?.close();
    await backend?.stop();
  });

  it('opens at the newest row with a bounded number of rows in the DOM', async () => {
    await page.locator('[data-message-text]', { hasText: /^row 300$/ }).waitFor({ timeout: 60000 });
    await expect.poll(rowCount, { timeout: 60000 }).toBe(50);
    await expect.poll(distanceFromBottom).toBeLessThan(2);
    expect(await domRows()).toBeLessThan(50);
  }, 120_000);

  it('keeps the first visible row at the same offset while older pages load above it', async () => {
    // Each older page is held back until the reading position has been taken.
    let requested = false;
    let release = () => {};
    await page.route('**/rest/v1/rpc/get_channel_message_history*', async (route) => {
      requested = true;
      await new Promise<void>((done) => (release = done));
      await route.continue();
    });
    for (let pages = 0; (await rowCount()) < HISTORY; pages++) {
      expect(pages).toBeLessThan(10);
      const before = await rowCount();
      requested = false;
      // 100 px from the top: inside the band that asks for the next page, and cutting through a row.
      await list().evaluate((el) => el.scrollTo({ top: 100 }));
      await expect.poll(() => requested, { timeout: 30000 }).toBe(true);
      await afterFrames(page);
      const anchor = await firstVisibleRow(page);
      expect(anchor.offset).toBeLessThan(0);
      const stop = await watchRow(page, anchor.id);
      release();
      await expect.poll(rowCount, { timeout: 60000 }).toBeGreaterThan(before);
      await afterFrames(page);
      const samples = await stop();
      expect(samples.length).toBeGreaterThan(2);
      for (const offset of samples) expect(Math.abs(offset! - anchor.offset)).toBeLessThanOrEqual(1);
      expectInPlace(await firstVisibleRow(page), anchor);
    }
    await page.unroute('**/rest/v1/rpc/get_channel_message_history*');
    expect(await rowCount()).toBe(HISTORY);
    expect(await domRows()).toBeLessThan(100);
  }, 240_000);

  it('never undoes a scroll that lands before the rows it brings into view are rendered', async () => {
    // 300 px per frame from the top to the end: every step must stay where it was put.
    const steps = await list().evaluate(
      (el) =>
        new Promise<Array<{ set: number; seen: number; max: number }>>((done) => {
          el.scrollTop = 0;
          const log: Array<{ set: number; seen: number; max: number }> = [];
          let set = 0;
          const next = () => {
            log.push({ set, seen: el.scrollTop, max: el.scrollHeight - el.clientHeight });
            if (el.scrollTop >= el.scrollHeight - el.clientHeight - 1 || log.length > 400) return done(log);
            set = el.scrollTop + 300;
            el.scrollTop = set;
            requestAnimationFrame(() => setTimeout(next));
          };
          requestAnimationFrame(() => setTimeout(next));
        }),
    );
    expect(steps.length).toBeGreaterThan(10);
    for (const { set, seen, max } of steps.slice(1)) {
      // Within 80 px of the end the list follows the newest row down to the end.
      if (max - set < 80) expect(seen).toBeGreaterThanOrEqual(set - 1);
      else expect(Math.abs(seen - set)).toBeLessThanOrEqual(1);
    }
    expect(await domRows()).toBeLessThan(100);
  }, 60_000);

  it('keeps the reading position when a row above the viewport grows', async () => {
    await list().evaluate((el) => el.scrollTo({ top: el.scrollHeight / 2 }));
    await afterFrames(page);
    const anchor = await firstVisibleRow(page);
    // A rendered row wholly above the viewport gets 150 px taller, as when an image preview loads in it.
    const grown = await page.evaluate(() => {
      const listEl = document.querySelector('[data-message-list]')!;
      const top = listEl.getBoundingClientRect().top;
      const above = [...listEl.querySelectorAll<HTMLElement>('[data-message-id]')].filter((el) => el.getBoundingClientRect().bottom < top - 20);
      const row = above[above.length - 1];
      const preview = document.createElement('div');
      preview.style.height = '150px';
      row.querySelector('[data-message-text]')!.append(preview);
      return row.dataset.messageId!;
    });
    expect(grown).not.toBe(anchor.id);
    await afterFrames(page);
    expectInPlace(await firstVisibleRow(page), anchor);
  }, 60_000);

  it('keeps the reading position when a message arrives below, then follows new messages from the bottom', async () => {
    const anchor = await firstVisibleRow(page);
    await post(writerId, 'arrived while reading');
    await expect.poll(() => page.locator('[data-jump-count]').textContent(), { timeout: 60000 }).toBe('1');
    await afterFrames(page);
    expectInPlace(await firstVisibleRow(page), anchor);
    expect(await page.locator('[data-message-text]', { hasText: 'arrived while reading' }).count()).toBe(0);

    await page.locator('[data-jump-to-bottom]').click();
    await page.locator('[data-message-text]', { hasText: 'arrived while reading' }).waitFor({ timeout: 30000 });
    await expect.poll(distanceFromBottom).toBeLessThan(2);
    await post(writerId, 'arrived at the bottom\nwith a second line');
    await page.locator('[data-message-text]', { hasText: 'arrived at the bottom' }).waitFor({ timeout: 60000 });
    await expect.poll(distanceFromBottom).toBeLessThan(2);
    expect(await page.locator('[data-jump-to-bottom]').count()).toBe(0);
    expect(await domRows()).toBeLessThan(100);
  }, 120_000);
});
