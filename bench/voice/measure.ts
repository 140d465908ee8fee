// The local voice service (its own process) with the unchanged voice SDK in headless Chromium, one page per
// participant:
// - join time: from holding a token to the room being connected (signalling, both peer connections), median of
//   BENCH_JOINS joins;
// - for N = 2, 5, 10 participants in one room, each publishing a generated tone: the service's CPU while every
//   participant receives the N - 1 others (N·(N - 1) forwarded streams) per forwarded stream and per packet, and
//   the end-to-end latency of a marked sound: one participant raises its tone to a loud burst and every other page
//   notes when the first loud frame of it is delivered for playout, as its receiver's synchronization source
//   reports (capture, encode, service, jitter buffer, decode), within 2.4 s of the mark.
import { readFileSync } from 'node:fs';
import { it } from 'vitest';
import type { Page } from 'playwright-core';
import { MEDIA_CHROMIUM_ARGS, launchBrowser, serveVoicePage, startVoiceService } from '../../tests/e2e/harness';
import { createVoiceToken } from '../../backend/functions/_shared/livekit';

const SIZES = (process.env.BENCH_SIZES ?? '2,5,10').split(',').map(Number);
const JOINS = Number(process.env.BENCH_JOINS ?? 5);
const WINDOW_MS = Number(process.env.BENCH_WINDOW_MS ?? 10_000);
const MARKS = Number(process.env.BENCH_MARKS ?? 5);

const median = (v: number[]) => (v.length ? [...v].sort((a, b) => a - b)[Math.floor(v.length / 2)] : NaN);
const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms));
const TICKS = 100; // clock ticks per second of /proc/<pid>/stat

function cpuSeconds(pid: number): number {
  const fields = readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1].split(' ');
  return (Number(fields[11]) + Number(fields[12])) / TICKS; // utime + stime
}

it('measures the local voice service', async () => {
  const voice = await startVoiceService();
  const pageServer = await serveVoicePage();
  const browser = await launchBrowser({ args: MEDIA_CHROMIUM_ARGS });
  // A loaded machine (other suites, ten pages in one browser) is slow to open pages, not wrong.
  browser.context.setDefaultTimeout(180_000);
  const token = (identity: string, room: string) =>
    createVoiceToken({ apiKey: voice.apiKey, apiSecret: voice.apiSecret, identity, name: identity, room });
  const open = async () => {
    const page = await browser.context.newPage();
    await page.goto(pageServer.url);
    await page.waitForFunction(() => !!window.voice);
    return page;
  };
  const join = (page: Page, t: string, direct = true) =>
    page.evaluate(([u, tk, d]) => window.voice.join(u, tk, { tone: true, watch: 'p0', direct: d }), [voice.url, t, direct] as const);
  const lines: string[] = [];
  const note = (line: string) => {
    lines.push(line);
    process.stderr.write(`[bench/voice] ${line}\n`);
  };
  const joinMedians: number[] = [];
  try {
    // Join time, one participant at a time into a fresh room: on the SDK's default path (it probes the
    // single-connection path first and falls back) and connecting on the two-connection path at once.
    for (const direct of [false, true]) {
      const joins: number[] = [];
      for (let i = 0; i < JOINS; i++) {
        const page = await open();
        const t = await token(`j${i}`, `join-${direct}-${i}`);
        joins.push((await join(page, t, direct)).connectedMs);
        await page.evaluate(() => window.voice.leave());
        await page.close();
      }
      joinMedians.push(median(joins));
      note(
        `join time (token to connected), ${direct ? 'two-connection path at once' : 'SDK default (probe, then fallback)'}: ` +
          `median ${median(joins).toFixed(0)} ms, min ${Math.min(...joins).toFixed(0)} ms, max ${Math.max(...joins).toFixed(0)} ms over ${JOINS} joins`,
      );
    }
    note(`join time ratio default / at once: ${(joinMedians[0] / joinMedians[1]).toFixed(2)}`);

    // The same marked sound between two pages connected directly, without the service: what the browsers,
    // the codec and this machine take on their own.
    const baseline: number[] = [];
    let baselineJitterMs = 0;
    {
      const [d0, d1] = [await open(), await open()];
      const offer = await d0.evaluate(() => window.voice.directOffer());
      const answer = await d1.evaluate((sdp) => window.voice.directAnswer(sdp), offer);
      await d0.evaluate((sdp) => window.voice.directAccept(sdp), answer);
      await sleep(3000);
      const sentAt: number[] = [];
      for (let m = 0; m < MARKS; m++) {
        sentAt.push(await d0.evaluate(() => window.voice.mark()));
        await sleep(2500);
      }
      const heard = await d1.evaluate(() => window.voice.marks());
      for (const at of sentAt) {
        const first = heard.find((h) => h.at >= at && h.at < at + 2400);
        if (first) baseline.push(first.at - at);
      }
      baselineJitterMs = await d1.evaluate(() => window.voice.directJitterBufferMs());
      await Promise.all([d0.close(), d1.close()]);
      note(
        `direct connection, no service: marked-sound latency median ${median(baseline).toFixed(0)} ms (${baseline.length}/${MARKS} heard), ` +
          `jitter buffer ${baselineJitterMs.toFixed(0)} ms`,
      );
    }

    for (const n of SIZES) {
      const room = `bench-${n}`;
      const pages: Page[] = [];
      for (let i = 0; i < n; i++) {
        const page = await open();
        await join(page, await token(`p${i}`, room));
        pages.push(page);
      }
      // Every page receives audio from every other one.
      const receiving = async () => {
        const all = await Promise.all(pages.map((p) => p.evaluate(() => window.voice.inbound())));
        return all.map((s) => s.filter((x) => x.kind === 'audio' && x.packetsReceived > 0).length);
      };
      for (let i = 0; i < 60 && (await receiving()).some((c) => c < n - 1); i++) await sleep(500);
      const packets = async () =>
        (await Promise.all(pages.map((p) => p.evaluate(() => window.voice.inbound())))).flat().reduce((s, x) => s + x.packetsReceived, 0);
      await sleep(2000);
      const receivingStreams = (await receiving()).reduce((a, b) => a + b, 0);
      if (process.env.BENCH_DEBUG)
        for (const [i, p] of pages.entries()) process.stderr.write(`p${i} ${JSON.stringify(await p.evaluate(() => window.voice.inbound()))}\n`);
      const cpu0 = cpuSeconds(voice.pid);
      const p0 = await packets();
      const t0 = performance.now();
      await sleep(WINDOW_MS);
      const cpu1 = cpuSeconds(voice.pid);
      const p1 = await packets();
      const wall = (performance.now() - t0) / 1000;
      const streams = n * (n - 1);
      const cpuShare = (cpu1 - cpu0) / wall; // cores
      const forwarded = p1 - p0;

      // Marked sounds from the first participant, heard by the others.
      const sentAt: number[] = [];
      for (let m = 0; m < MARKS; m++) {
        sentAt.push(await pages[0].evaluate(() => window.voice.mark()));
        await sleep(2500);
      }
      await sleep(1000);
      if (process.env.BENCH_DEBUG)
        for (const [i, p] of pages.entries())
          process.stderr.write(`p${i} sent ${JSON.stringify(sentAt)} heard ${JSON.stringify(await p.evaluate(() => [window.voice.marks(), window.voice.watched()]))}\n`);
      const latencies: number[] = [];
      for (const page of pages.slice(1)) {
        const heard = (await page.evaluate(() => window.voice.marks())).filter((h) => h.identity === 'p0');
        for (const at of sentAt) {
          const first = heard.find((h) => h.at >= at && h.at < at + 2400);
          if (first) latencies.push(first.at - at);
        }
      }
      const expected = MARKS * (n - 1);
      const jitter = (await Promise.all(pages.slice(1).map((p) => p.evaluate(() => window.voice.inbound()))))
        .flat()
        .filter((x) => x.identity === 'p0' && x.kind === 'audio')
        .map((x) => x.jitterBufferMs);
      note(
        `N=${String(n).padStart(2)}: ${receivingStreams} of ${streams} streams received, service CPU ${(cpuShare * 100).toFixed(1)}% of a core, ` +
          `${((cpuShare * 100) / streams).toFixed(2)}% per stream, ${(((cpu1 - cpu0) * 1e6) / Math.max(1, forwarded)).toFixed(1)} µs per forwarded packet ` +
          `(${(forwarded / wall).toFixed(0)} packets/s); marked-sound latency median ${median(latencies).toFixed(0)} ms, ` +
          `max ${latencies.length ? Math.max(...latencies).toFixed(0) : 'n/a'} ms (${latencies.length}/${expected} heard), ` +
          `ratio to direct ${(median(latencies) / median(baseline)).toFixed(2)}, jitter buffer median ${median(jitter).toFixed(0)} ms`,
      );
      for (const page of pages) await page.evaluate(() => window.voice.leave()).catch(() => {});
      await Promise.all(pages.map((p) => p.close()));
    }
  } finally {
    await browser.close();
    await pageServer.close();
    await voice.stop();
  }
  console.log(['', '=== bench/voice', ...lines].join('\n'));
});
