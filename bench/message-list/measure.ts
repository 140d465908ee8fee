// Rendering cost of a long channel in Chromium: a channel of BENCH_MESSAGES stored encrypted messages is opened,
// all its older pages are loaded by scrolling up, messages arrive at the bottom one by one, and the whole
// history is scrolled through. Prints the rows and elements in the DOM and the page's main-thread work (script,
// style, layout) per phase, medians of BENCH_RUNS fresh browsers.

import { rmSync } from 'node:fs';
import type { CDPSession, Page } from 'playwright-core';
import { startBackend } from '../../backend/tests/harness';
import {
  buildClient,
  createSignedInUser,
  launchBrowser,
  openShell,
  privateServerWithChannel,
  sealedChannelHistory,
  tempDir,
  type BrowserSession,
} from '../../tests/e2e/harness';

const MESSAGES = Number(process.env.BENCH_MESSAGES ?? 300);
const RUNS = Number(process.env.BENCH_RUNS ?? 3);
const ARRIVALS = 20;
const SCROLL_STEP = 300;

const median = (values: number[]) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];

type Metrics = Record<string, number>;
async function metrics(cdp: CDPSession): Promise<Metrics> {
  const { metrics: list } = (await cdp.send('Performance.getMetrics')) as { metrics: Array<{ name: string; value: number }> };
  return Object.fromEntries(list.map((m) => [m.name, m.value]));
}

interface Work {
  /** Main-thread task time, ms. */
  task: number;
  script: number;
  style: number;
  layout: number;
  layouts: number;
}
const work = (from: Metrics, to: Metrics): Work => ({
  task: (to.TaskDuration - from.TaskDuration) * 1000,
  script: (to.ScriptDuration - from.ScriptDuration) * 1000,
  style: (to.RecalcStyleDuration - from.RecalcStyleDuration) * 1000,
  layout: (to.LayoutDuration - from.LayoutDuration) * 1000,
  layouts: to.LayoutCount - from.LayoutCount,
});

/** Loaded rows: the list's row count where it keeps one, else the rows in the DOM. */
const loaded = (page: Page) =>
  page.evaluate(() => {
    const list = document.querySelector('[data-message-list]');
    const rows = document.querySelectorAll('[data-message-list] [data-message-id]').length;
    return Math.max(rows, Number(list?.getAttribute('data-row-count') ?? 0));
  });
const dom = (page: Page) =>
  page.evaluate(() => ({
    rows: document.querySelectorAll('[data-message-list] [data-message-id]').length,
    elements: document.querySelectorAll('[data-message-list] *').length,
  }));
const idle = (page: Page, ms = 300) =>
  page.evaluate((wait) => new Promise<void>((done) => requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(done, wait)))), ms);

async function main() {
  // The Backend serves the client at its own address, cross-origin isolated, as the local crypto store needs.
  const webRoot = tempDir('bench-message-list');
  const backend = await startBackend({ webRoot });
  await buildClient(webRoot, { backendUrl: backend.url, publishableKey: backend.anonKey });
  const client = { url: backend.url };
  const browsers: BrowserSession[] = [];
  try {
    const [writer, reader] = await Promise.all([createSignedInUser(backend, 'writer', 'Writer'), createSignedInUser(backend, 'reader', 'Reader')]);
    const { serverId, channelId } = await privateServerWithChannel(backend, writer, [reader], { server: 'Bench', channel: 'long' });
    const history = await sealedChannelHistory(backend, writer, serverId, channelId);
    const started = Date.now();
    for (let i = 1; i <= MESSAGES; i++) {
      const sender = Math.floor(i / 4) % 2 === 0 ? writer.id : reader.id;
      await history.post(sender, `bench message ${i} ${'lorem ipsum '.repeat(1 + (i % 5))}${i % 7 === 0 ? '\nsecond line\nthird line' : ''}`);
    }
    console.log(`stored ${MESSAGES} sealed messages in ${((Date.now() - started) / 1000).toFixed(1)} s`);

    const runs: Array<Record<string, number>> = [];
    for (let run = 0; run < RUNS; run++) {
      const browser = await launchBrowser();
      browsers.push(browser);
      const page = browser.page;
      await openShell(page, client.url, reader, { mode: 'servers', selectedServerId: serverId, selectedChannelId: channelId, mainContentView: 'default' });
      await page.waitForFunction(() => document.querySelectorAll('[data-message-list] [data-message-id]').length > 0, undefined, { timeout: 120000 });
      await page.waitForFunction(
        () => Number(document.querySelector('[data-message-list]')?.getAttribute('data-row-count') ?? 0) >= 50 || document.querySelectorAll('[data-message-list] [data-message-id]').length >= 50,
        undefined,
        { timeout: 120000 },
      );
      await idle(page, 1000);
      const cdp = await page.context().newCDPSession(page);
      await cdp.send('Performance.enable');
      const figures: Record<string, number> = {};
      const first = await dom(page);
      figures.openRows = first.rows;
      figures.openElements = first.elements;

      // Older pages: scroll to the top until every message is loaded.
      let m0 = await metrics(cdp);
      let t0 = Date.now();
      for (let tries = 0; (await loaded(page)) < MESSAGES && tries < 200; tries++) {
        const before = await loaded(page);
        await page.locator('[data-message-list]').evaluate((el) => el.scrollTo({ top: 0 }));
        await page.waitForFunction((n) => {
          const list = document.querySelector('[data-message-list]');
          const rows = document.querySelectorAll('[data-message-list] [data-message-id]').length;
          return Math.max(rows, Number(list?.getAttribute('data-row-count') ?? 0)) > n;
        }, before, { timeout: 60000 }).catch(() => undefined);
      }
      await idle(page);
      const paging = work(m0, await metrics(cdp));
      figures.pagingMs = Date.now() - t0;
      figures.pagingTask = paging.task;
      const all = await dom(page);
      figures.allRows = all.rows;
      figures.allElements = all.elements;

      // Arrivals at the bottom, one at a time.
      await page.locator('[data-message-list]').evaluate((el) => el.scrollTo({ top: el.scrollHeight }));
      await idle(page);
      m0 = await metrics(cdp);
      for (let i = 1; i <= ARRIVALS; i++) {
        const before = await loaded(page);
        await history.post(writer.id, `arrival ${i}`);
        await page.waitForFunction((n) => {
          const list = document.querySelector('[data-message-list]');
          const rows = document.querySelectorAll('[data-message-list] [data-message-id]').length;
          return Math.max(rows, Number(list?.getAttribute('data-row-count') ?? 0)) > n;
        }, before, { timeout: 60000 });
        await idle(page, 50);
      }
      const arrivals = work(m0, await metrics(cdp));
      figures.arrivalTask = arrivals.task / ARRIVALS;
      figures.arrivalScript = arrivals.script / ARRIVALS;
      figures.arrivalStyleLayout = (arrivals.style + arrivals.layout) / ARRIVALS;

      // Scroll through the whole history, one step per frame.
      await page.locator('[data-message-list]').evaluate((el) => el.scrollTo({ top: 0 }));
      await idle(page, 1000);
      m0 = await metrics(cdp);
      t0 = Date.now();
      const steps = await page.locator('[data-message-list]').evaluate(
        (el, step) =>
          new Promise<number>((done) => {
            let count = 0;
            const next = () => {
              if (el.scrollTop + el.clientHeight >= el.scrollHeight - 1) return done(count);
              el.scrollTop += step;
              count += 1;
              requestAnimationFrame(next);
            };
            requestAnimationFrame(next);
          }),
        SCROLL_STEP,
      );
      const scrolling = work(m0, await metrics(cdp));
      figures.scrollSteps = steps;
      figures.scrollMsPerStep = (Date.now() - t0) / steps;
      figures.scrollTaskPerStep = scrolling.task / steps;
      figures.scrollStyleLayoutPerStep = (scrolling.style + scrolling.layout) / steps;
      runs.push(figures);
      await cdp.detach();
      await browser.close();
      browsers.pop();
    }

    const med = (key: string) => median(runs.map((r) => r[key]));
    const f = (key: string, digits = 1) => med(key).toFixed(digits);
    console.log(`message list, ${MESSAGES} messages, median of ${RUNS} fresh browsers:`);
    console.log(`  opened (50 loaded): ${f('openRows', 0)} rows / ${f('openElements', 0)} elements in the DOM`);
    console.log(`  all ${MESSAGES} loaded by scrolling up: ${f('allRows', 0)} rows / ${f('allElements', 0)} elements in the DOM; paging took ${f('pagingMs', 0)} ms, main-thread work ${f('pagingTask', 0)} ms`);
    console.log(`  a message arriving at the bottom of ${MESSAGES}: main-thread work ${f('arrivalTask')} ms (script ${f('arrivalScript')} ms, style+layout ${f('arrivalStyleLayout')} ms)`);
    console.log(`  scrolling through (${f('scrollSteps', 0)} steps of ${SCROLL_STEP} px, one per frame): ${f('scrollMsPerStep')} ms per step, main-thread work ${f('scrollTaskPerStep')} ms per step (style+layout ${f('scrollStyleLayoutPerStep')} ms)`);
  } finally {
    for (const browser of browsers) await browser.close().catch(() => undefined);
    rmSync(webRoot, { recursive: true, force: true });
    await backend.stop();
  }
}

main().then(
  () => process.exit(0),
  (error) => {
    console.error(error);
    process.exit(1);
  },
);
