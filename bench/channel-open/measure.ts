// Time from opening a channel of 200 stored encrypted messages to its first four rendered rows, with an empty
// local packet cache (cold: every row opened through the channel's MLS session and key) and with the packets
// cached by the first visit (warm), the hydration rate of the first page (50 rows) in messages per second, and
// the time the page took to open its local crypto database. Hydration alone is printed beside them: from the
// arrival of the channel's first history page (its response's end, by the page's resource timing) to four and to
// fifty rendered rows.

import { randomUUID } from 'node:crypto';
import { rmSync } from 'node:fs';
import type { Page } from 'playwright-core';
import { startBackend } from '../../backend/tests/harness';
import { SESSION_STORAGE_KEY, buildClient, launchBrowser, privateServerWithChannel, tempDir, type BrowserSession } from '../../tests/e2e/harness';

const MESSAGES = Number(process.env.BENCH_MESSAGES ?? 200);
const RUNS = Number(process.env.BENCH_RUNS ?? 3);

// BENCH_PROFILE=1: the first run's cold and warm opens are recorded with the CPU profiler and their heaviest
// functions (self time on the page's main thread) printed.
const PROFILE = !!process.env.BENCH_PROFILE;

interface ProfileNode {
  id: number;
  callFrame: { functionName: string; url: string; lineNumber: number };
}

function heaviest(profile: { nodes: ProfileNode[]; samples: number[]; timeDeltas: number[] }, count = 15): string[] {
  const byNode = new Map(profile.nodes.map((n) => [n.id, n]));
  const self = new Map<string, number>();
  profile.samples.forEach((id, i) => {
    const frame = byNode.get(id)!.callFrame;
    const key = `${frame.functionName || '(anonymous)'} ${frame.url.replace(/^.*\//, '')}:${frame.lineNumber + 1}`;
    self.set(key, (self.get(key) ?? 0) + (profile.timeDeltas[i] ?? 0) / 1000);
  });
  const total = [...self.values()].reduce((a, b) => a + b, 0);
  return [...self.entries()]
    .sort((a, b) => b[1] - a[1])
    .slice(0, count)
    .map(([key, ms]) => `  ${ms.toFixed(1).padStart(8)} ms ${((100 * ms) / total).toFixed(1).padStart(5)}%  ${key}`);
}

const median = (values: number[]) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];

async function main() {
  // The Backend serves the client at its own address, cross-origin isolated, as the local crypto store
  // (OPFS in a worker) needs.
  const webRoot = tempDir('bench-channel-open');
  const backend = await startBackend({ webRoot });
  await buildClient(webRoot, { backendUrl: backend.url, publishableKey: backend.anonKey });
  const browsers: BrowserSession[] = [];
  try {
    const account = async (prefix: string) => {
      const tag = randomUUID().slice(0, 8);
      const email = `${prefix}-${tag}@example.test`;
      const password = `Pw-${randomUUID()}!`;
      const { id } = await backend.createUser(email, password, { username: `${prefix}_${tag}`, display_name: prefix, age_range: '18_plus' });
      const { data, error } = await backend.client().auth.signInWithPassword({ email, password });
      if (error || !data.session) throw error ?? new Error('no session');
      return { id, session: data.session };
    };
    const [writer, reader] = [await account('writer'), await account('reader')];
    const { serverId, channelId } = await privateServerWithChannel(backend, writer, [reader], { server: 'Bench', channel: 'bench' });

    const open = async (browser: BrowserSession, user: { id: string; session: unknown }): Promise<Page> => {
      const page = await browser.context.newPage();
      await page.goto(`${backend.url}/check-email`);
      await page.evaluate(
        ([sessionKey, value, navKey, nav]) => {
          localStorage.setItem(sessionKey, value);
          localStorage.setItem(navKey, nav);
        },
        [
          SESSION_STORAGE_KEY,
          JSON.stringify(user.session),
          `halvane.home.account_navigation_state.v1.${user.id}`,
          JSON.stringify({ mode: 'servers', selectedServerId: serverId, selectedChannelId: channelId, mainContentView: 'default' }),
        ] as const,
      );
      await page.addInitScript(() => {
        const marks: Record<string, number> = {};
        (window as any).__marks = marks;
        const observer = new MutationObserver(() => {
          if (marks.list == null && document.querySelector('[data-channel-list]')) marks.list = performance.now();
          const rows = document.querySelectorAll('[data-message-id]').length;
          // The list keeps only the rows near its viewport in the DOM; it tells how many it holds.
          const held = Number(document.querySelector('[data-message-list]')?.getAttribute('data-row-count') ?? 0);
          if (marks.first4 == null && rows >= 4) marks.first4 = performance.now();
          if (marks.page == null && Math.max(rows, held) >= 50) marks.page = performance.now();
        });
        observer.observe(document, { childList: true, subtree: true, attributes: true, attributeFilter: ['data-row-count'] });
      });
      return page;
    };

    // The writer sends the messages through the composer, one after another.
    const writerBrowser = await launchBrowser();
    browsers.push(writerBrowser);
    const writerPage = await open(writerBrowser, writer);
    await writerPage.goto(`${backend.url}/(shell)`);
    const box = writerPage.getByRole('textbox', { name: 'Message' });
    await box.waitFor({ timeout: 60000 });
    const started = Date.now();
    for (let i = 1; i <= MESSAGES; i++) {
      await box.fill(`bench message ${i} ${'lorem ipsum '.repeat(1 + (i % 5))}`);
      await box.press('Enter');
      await writerPage.waitForFunction(() => !document.querySelector('[data-message-status="sending"]'), undefined, { timeout: 60000 });
    }
    console.log(`sent ${MESSAGES} messages through the composer in ${((Date.now() - started) / 1000).toFixed(1)} s`);

    const measure = async (page: Page, profileAs?: string) => {
      const cdp = profileAs ? await page.context().newCDPSession(page) : null;
      if (cdp) {
        await cdp.send('Profiler.enable');
        await cdp.send('Profiler.setSamplingInterval', { interval: 200 });
        await cdp.send('Profiler.start');
      }
      await page.goto(`${backend.url}/(shell)`);
      await page.waitForFunction(() => (window as any).__marks.page != null, undefined, { timeout: 120000 });
      const marks = (await page.evaluate(() => (window as any).__marks)) as Record<string, number>;
      isolated = await page.evaluate(() => crossOriginIsolated);
      const rows = await page.evaluate(
        () =>
          (performance.getEntriesByType('resource') as PerformanceResourceTiming[]).find((e) => e.name.includes('/rpc/get_channel_message_history'))
            ?.responseEnd ?? NaN,
      );
      // Open: from the client's first request for the user's database to a usable handle (schema run). Ready:
      // navigation to that handle. Prepare: the worker's start (SQLite, file pool), begun at page start.
      const db = await page.evaluate(() => {
        const entry = (name: string) => performance.getEntriesByName(name)[0];
        const open = entry('halvane.cryptoDatabase.open');
        return { dbOpen: open?.duration ?? NaN, dbReady: open ? open.startTime + open.duration : NaN, dbPrepare: entry('halvane.cryptoDatabase.prepare')?.duration ?? NaN };
      });
      if (cdp) {
        const { profile } = (await cdp.send('Profiler.stop')) as any;
        console.log(`${profileAs}: heaviest functions by self time, navigation to the first page of 50`);
        for (const line of heaviest(profile)) console.log(line);
        await cdp.detach();
      }
      return { first4: marks.first4 - marks.list, page: marks.page - marks.list, ...db, rows4: marks.first4 - rows, rowsPage: marks.page - rows };
    };

    let isolated = false;
    type Figures = { first4: number; page: number; dbOpen: number; dbReady: number; dbPrepare: number; rows4: number; rowsPage: number };
    const cold: Figures[] = [];
    const warm: Figures[] = [];
    for (let run = 0; run < RUNS; run++) {
      const browser = await launchBrowser();
      browsers.push(browser);
      const page = await open(browser, reader);
      cold.push(await measure(page, PROFILE && run === 0 ? 'cold' : undefined));
      await page.waitForTimeout(1500);
      warm.push(await measure(page, PROFILE && run === 0 ? 'warm' : undefined));
      await browser.close();
      browsers.pop();
    }
    const show = (name: string, list: Figures[]) => {
      const first4 = median(list.map((m) => m.first4));
      const page = median(list.map((m) => m.page));
      const [dbOpen, dbReady, dbPrepare] = (['dbOpen', 'dbReady', 'dbPrepare'] as const).map((key) => median(list.map((m) => m[key])));
      console.log(`${name}: first four rows ${first4.toFixed(0)} ms after the channel list, first page of 50 hydrated in ${page.toFixed(0)} ms (${(50 / (page / 1000)).toFixed(0)} msgs/s); crypto database opened in ${dbOpen.toFixed(0)} ms (request to usable handle; usable ${dbReady.toFixed(0)} ms after navigation; worker prepared in ${dbPrepare.toFixed(0)} ms)`);
      const rows4 = median(list.map((m) => m.rows4));
      const rowsPage = median(list.map((m) => m.rowsPage));
      console.log(`  hydration alone, from the history page's arrival: four rows rendered in ${rows4.toFixed(0)} ms, fifty in ${rowsPage.toFixed(0)} ms (${(50 / (rowsPage / 1000)).toFixed(0)} msgs/s)`);
      return first4;
    };
    const c = show(`cold (empty local cache), median of ${RUNS}`, cold);
    const w = show(`warm (cached packets), median of ${RUNS}`, warm);
    console.log(`cold/warm first-four ratio: ${(c / w).toFixed(2)} (page cross-origin isolated: ${isolated})`);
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
