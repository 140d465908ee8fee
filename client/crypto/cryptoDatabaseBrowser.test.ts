// The browser driver in Chromium: a production build of a probe page, served with and without cross-origin
// isolation, reloaded to show what survives, opened in two tabs at once, and over a database kept by the
// earlier layout (one plain database file per user at the OPFS root).

import { createReadStream, existsSync, mkdtempSync, rmSync } from 'node:fs';
import { createServer, type Server } from 'node:http';
import { tmpdir } from 'node:os';
import { extname, join, normalize } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';
import { build } from 'vite';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { CRYPTO_SCHEMA_SQL, getCryptoDatabaseName } from './cryptoDatabase';

const CHROMIUM = '/usr/bin/chromium';
const probeRoot = fileURLToPath(new URL('./browserProbe', import.meta.url));
const work = mkdtempSync(join(tmpdir(), 'halvane-cryptodb-'));
const outDir = join(work, 'dist');
const TYPES: Record<string, string> = { '.js': 'text/javascript', '.wasm': 'application/wasm', '.html': 'text/html' };

function serve(isolated: boolean): Promise<{ server: Server; url: string }> {
  const server = createServer((req, res) => {
    const pathname = new URL(req.url ?? '/', 'http://x').pathname;
    if (pathname === '/blank') {
      res.writeHead(200, { 'content-type': 'text/html' }).end();
      return;
    }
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

async function withBrowser<T>(isolated: boolean, body: (url: string, newPage: () => Promise<Page>) => Promise<T>): Promise<T> {
  const { server, url } = await serve(isolated);
  const profile = mkdtempSync(join(work, 'profile-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--disable-background-networking', '--disable-component-update', '--no-first-run', '--disable-sync'],
  });
  try {
    return await body(url, () => context.newPage());
  } finally {
    await context.close();
    server.close();
  }
}

async function visit(page: Page, url: string): Promise<unknown> {
  await page.goto(url);
  await page.waitForFunction(() => window.probeResult, null, { timeout: 60_000 });
  return page.evaluate(() => window.probeResult);
}

const twoVisits = (isolated: boolean) =>
  withBrowser(isolated, async (url, newPage) => {
    const page = await newPage();
    return [await visit(page, url), await visit(page, url)];
  });

/** A database file as the earlier layout kept it: the probe user's schema, a group state and a few hundred packets. */
async function earlierLayoutDatabase(round: string): Promise<number[]> {
  const { default: init } = await import('@sqlite.org/sqlite-wasm');
  const lib = await init({ print: () => {}, printErr: () => {} });
  const db = new lib.oo1.DB(':memory:', 'c');
  try {
    db.exec(CRYPTO_SCHEMA_SQL);
    db.exec({
      sql: 'INSERT INTO mls_group_states VALUES (?, ?, ?, 1, 1)',
      bind: ['probe-user', 'g1', JSON.stringify({ groupId: 'g1', groupData: { round }, memberIdentities: ['a'] })],
    });
    for (let i = 0; i < 300; i++) {
      db.exec({
        sql: `INSERT INTO local_message_packets (owner_user_id, source_table, conversation_id, remote_message_id,
                encrypted_packet_base64, received_at, created_at, updated_at) VALUES ('probe-user', 'messages', 'c', ?, ?, 1, 1, 1)`,
        bind: [String(i), 'x'.repeat(200)],
      });
    }
    return [...lib.capi.sqlite3_js_db_export(db.pointer)];
  } finally {
    db.close();
  }
}

describe.skipIf(!existsSync(CHROMIUM))('browser crypto database driver', () => {
  beforeAll(async () => {
    await build({ configFile: false, root: probeRoot, logLevel: 'warn', build: { outDir, emptyOutDir: true, target: 'es2022' } });
  }, 180_000);

  afterAll(() => rmSync(work, { recursive: true, force: true }));

  const state = (round: string) => ({ groupId: 'g1', groupData: { round }, memberIdentities: ['a'] });

  it.each([true, false])('keeps the database in OPFS across page loads (cross-origin isolated: %s)', async (isolated) => {
    expect(await twoVisits(isolated)).toEqual([
      { persistent: true, before: null, after: state('1'), packets: 0, rootFiles: ['.halvane-crypto-pool'] },
      { persistent: true, before: state('1'), after: state('2'), packets: 0, rootFiles: ['.halvane-crypto-pool'] },
    ]);
  }, 120_000);

  it('shares the database between two open tabs', async () => {
    const results = await withBrowser(true, async (url, newPage) => {
      const first = await visit(await newPage(), url);
      // The first tab stays open, holding the pool until the second asks for it.
      const second = await visit(await newPage(), url);
      return [first, second];
    });
    expect(results).toMatchObject([
      { persistent: true, before: null, after: state('1') },
      { persistent: true, before: state('1'), after: state('2') },
    ]);
  }, 120_000);

  it('prepares ahead of the open, and a script failing inside its own transaction leaves the pool free to hand over', async () => {
    const results = await withBrowser(true, async (url, newPage) => {
      const first = await visit(await newPage(), `${url}?prepare&failedScript`);
      // The first tab stays open; the second gets the pool only if no transaction was left open in the first.
      const second = await visit(await newPage(), url);
      return [first, second];
    });
    expect(results).toMatchObject([
      { persistent: true, before: null, after: state('1') },
      { persistent: true, before: state('1'), after: state('2') },
    ]);
    expect(results.map((result) => (result as { lost?: number }).lost)).toEqual([undefined, undefined]);
  }, 120_000);

  it('carries a database of the earlier layout over and removes its old files', async () => {
    const bytes = await earlierLayoutDatabase('7');
    const name = getCryptoDatabaseName('probe-user');
    const result = await withBrowser(true, async (url, newPage) => {
      const page = await newPage();
      await page.goto(`${url}blank`); // the origin, without the probe running
      await page.evaluate(
        async ([fileName, content]) => {
          const root = await navigator.storage.getDirectory();
          const writable = await (await root.getFileHandle(fileName, { create: true })).createWritable();
          await writable.write(new Uint8Array(content));
          await writable.close();
          await root.getFileHandle(`${fileName}-journal`, { create: true });
        },
        [name, bytes] as const,
      );
      return [await visit(page, url), await visit(page, url)];
    });
    expect(result).toEqual([
      { persistent: true, before: state('7'), after: state('8'), packets: 300, rootFiles: ['.halvane-crypto-pool'] },
      { persistent: true, before: state('8'), after: state('9'), packets: 300, rootFiles: ['.halvane-crypto-pool'] },
    ]);
  }, 120_000);
});
