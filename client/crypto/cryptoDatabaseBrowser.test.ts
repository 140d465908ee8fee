// The browser driver in Chromium: a production build of a probe page, served with and without cross-origin
// isolation (OPFS needs it), reloaded to show what survives.

import { createReadStream, existsSync, mkdtempSync, rmSync } from 'node:fs';
import { createServer, type Server } from 'node:http';
import { tmpdir } from 'node:os';
import { extname, join, normalize } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';
import { build } from 'vite';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';

const CHROMIUM = '/usr/bin/chromium';
const probeRoot = fileURLToPath(new URL('./browserProbe', import.meta.url));
const work = mkdtempSync(join(tmpdir(), 'halvane-cryptodb-'));
const outDir = join(work, 'dist');
const TYPES: Record<string, string> = { '.js': 'text/javascript', '.wasm': 'application/wasm', '.html': 'text/html' };

function serve(isolated: boolean): Promise<{ server: Server; url: string }> {
  const server = createServer((req, res) => {
    const pathname = new URL(req.url ?? '/', 'http://x').pathname;
    const file = normalize(join(outDir, pathname.endsWith('/') ? `${pathname}index.html` : pathname));
    if (!file.startsWith(outDir) || !existsSync(file)) {
      res.writeHead(404).end();
      return;
    }
    const headers: Record<string, string> = { 'content-type': TYPES[extname(file)] ?? 'application/octet-stream' };
    if (isolated) {
      headers['Cross-Origin-Opener-Policy'] = 'same-origin';
      headers['Cross-Origin-Embedder-Policy'] = 'require-corp';
    }
    res.writeHead(200, headers);
    createReadStream(file).pipe(res);
  });
  return new Promise((done) =>
    server.listen(0, '127.0.0.1', () => {
      const address = server.address();
      done({ server, url: `http://127.0.0.1:${typeof address === 'object' && address ? address.port : 0}/` });
    }),
  );
}

async function twoVisits(isolated: boolean): Promise<unknown[]> {
  const { server, url } = await serve(isolated);
  const profile = mkdtempSync(join(work, 'profile-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--disable-background-networking', '--disable-component-update', '--no-first-run', '--disable-sync'],
  });
  try {
    const page = await context.newPage();
    const results = [];
    for (let visit = 0; visit < 2; visit++) {
      await page.goto(url);
      await page.waitForFunction(() => window.probeResult, null, { timeout: 60_000 });
      results.push(await page.evaluate(() => window.probeResult));
    }
    return results;
  } finally {
    await context.close();
    server.close();
  }
}

describe.skipIf(!existsSync(CHROMIUM))('browser crypto database driver', () => {
  beforeAll(async () => {
    await build({ configFile: false, root: probeRoot, logLevel: 'warn', build: { outDir, emptyOutDir: true, target: 'es2022' } });
  }, 180_000);

  afterAll(() => rmSync(work, { recursive: true, force: true }));

  it('keeps the database in OPFS across page loads when the page is cross-origin isolated', async () => {
    const state = (round: string) => ({ groupId: 'g1', groupData: { round }, memberIdentities: ['a'] });
    expect(await twoVisits(true)).toEqual([
      { persistent: true, before: null, after: state('1') },
      { persistent: true, before: state('1'), after: state('2') },
    ]);
  }, 120_000);

  it('falls back to the do-nothing store without OPFS', async () => {
    const nothing = { persistent: false, before: null, after: null };
    expect(await twoVisits(false)).toEqual([nothing, nothing]);
  }, 120_000);
});
