// Client bundle and start-up figures: entry bundle size (raw, gzip, brotli), the JavaScript the sign-in route
// loads, and the time from navigation to the first rendered frame of the sign-in route in Chromium (opened at its
// own address, and at the root address that sends a new user there).

import { readFileSync, readdirSync, rmSync } from 'node:fs';
import { join } from 'node:path';
import { loadavg } from 'node:os';
import { brotliCompressSync, constants, gzipSync } from 'node:zlib';
import { buildClient, launchBrowser, serveStatic, tempDir } from '../../tests/e2e/harness';

const RUNS = Number(process.env.BENCH_RUNS ?? 7);

function sizes(bytes: Buffer) {
  return {
    raw: bytes.length,
    gzip: gzipSync(bytes, { level: 9 }).length,
    brotli: brotliCompressSync(bytes, { params: { [constants.BROTLI_PARAM_QUALITY]: 11 } }).length,
  };
}

const kb = (n: number) => `${(n / 1024).toFixed(1)} KiB`;
const median = (values: number[]) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];

async function main() {
  const outDir = tempDir('bench-web');
  await buildClient(outDir, { backendUrl: 'http://127.0.0.1:9', publishableKey: 'bench-key' });

  const html = readFileSync(join(outDir, 'index.html'), 'utf8');
  const entryPath = /src="(\/assets\/index-[^"]+\.js)"/.exec(html)![1];
  // The entry bundle with the chunks it imports statically (preloaded by the page shell).
  const preloaded = [...html.matchAll(/<link rel="modulepreload"[^>]*href="([^"]+)"/g)].map((m) => m[1]);
  const entry = sizes(Buffer.concat([entryPath, ...preloaded].map((path) => readFileSync(join(outDir, path)))));
  const assets = readdirSync(join(outDir, 'assets')).filter((name) => name.endsWith('.js'));
  const all = sizes(Buffer.concat(assets.map((name) => readFileSync(join(outDir, 'assets', name)))));

  console.log(`entry bundle ${entryPath}${preloaded.length ? ` and ${preloaded.length} chunks it imports` : ''}: raw ${kb(entry.raw)}, gzip ${kb(entry.gzip)}, brotli ${kb(entry.brotli)}`);
  console.log(`all ${assets.length} script chunks: raw ${kb(all.raw)}, gzip ${kb(all.gzip)}, brotli ${kb(all.brotli)}`);

  const server = await serveStatic(outDir);
  const browser = await launchBrowser();
  const frames: number[] = [];
  const paints: number[] = [];
  const scriptTimes: number[] = [];
  // A new user's first address: the root index, which sends to sign-in.
  const rootFrames: number[] = [];
  let routeScripts = 0;
  try {
    for (let run = 0; run < 2 * RUNS; run++) {
      const fromRoot = run % 2 === 1;
      const page = await browser.context.newPage();
      await page.addInitScript(() => {
        // First animation frame after the sign-in route's content is in the document.
        const observer = new MutationObserver(() => {
          if (!document.querySelector('[data-placeholder-route="/(auth)/login"], [data-route="/(auth)/login"]')) return;
          observer.disconnect();
          requestAnimationFrame(() => ((window as any).__firstFrame = performance.now()));
        });
        observer.observe(document, { childList: true, subtree: true });
      });
      const cdp = await browser.context.newCDPSession(page);
      await cdp.send('Performance.enable');
      const scripts = new Set<string>();
      page.on('request', (request) => {
        if (request.resourceType() === 'script') scripts.add(request.url());
      });
      await page.goto(`${server.url}${fromRoot ? '/' : '/login'}`);
      await page.waitForFunction(() => (window as any).__firstFrame !== undefined);
      if (fromRoot) {
        rootFrames.push(await page.evaluate(() => (window as any).__firstFrame as number));
        await page.close();
        continue;
      }
      frames.push(await page.evaluate(() => (window as any).__firstFrame as number));
      paints.push(
        await page.evaluate(
          () =>
            new Promise<number>((resolve) => {
              new PerformanceObserver((list) => {
                const entry = list.getEntriesByName('first-contentful-paint')[0];
                if (entry) resolve(entry.startTime);
              }).observe({ type: 'paint', buffered: true });
              setTimeout(() => resolve(NaN), 2000);
            }),
        ),
      );
      const metrics = (await cdp.send('Performance.getMetrics')).metrics;
      scriptTimes.push((metrics.find((m) => m.name === 'ScriptDuration')?.value ?? NaN) * 1000);
      routeScripts = scripts.size;
      await page.close();
    }
  } finally {
    await browser.close();
    await server.close();
    rmSync(outDir, { recursive: true, force: true });
  }
  console.log(`sign-in route loads ${routeScripts} scripts`);
  console.log(`navigation → first rendered frame of the sign-in route: median ${median(frames).toFixed(1)} ms over ${RUNS} runs (min ${Math.min(...frames).toFixed(1)}, max ${Math.max(...frames).toFixed(1)})`);
  console.log(`navigation to the root address → first rendered frame of the sign-in route: median ${median(rootFrames).toFixed(1)} ms (min ${Math.min(...rootFrames).toFixed(1)})`);
  console.log(`navigation → first contentful paint: median ${median(paints).toFixed(1)} ms`);
  console.log(`main-thread script time until then: median ${median(scriptTimes).toFixed(1)} ms`);
  console.log(`(wall-clock figures depend on the machine's load: ${loadavg().map((n) => n.toFixed(1)).join(' ')} load average now)`);
}

main().catch((error) => {
  console.error(error);
  process.exit(1);
});
