// Encrypted attachments in Chromium through the client's own upload and download code against the local Backend,
// next to a plain upload and download of the same file: MB/s, the encrypted/plain ratio, and peak memory while
// each operation runs (over the figure just before it): the page's renderer process, all of Chromium (blob
// storage lives in the browser process), Chromium's blob files and the origin's private files on disk, and the
// local server.
import { it } from 'vitest';
import { randomBytes } from 'node:crypto';
import { closeSync, existsSync, mkdtempSync, openSync, readdirSync, readFileSync, rmSync, statSync, writeSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { build } from 'vite';
import { startBackend } from '../../backend/tests/harness';
import { launchBrowser } from '../../tests/e2e/harness';

const MB = 1_048_576;
const SIZES = (process.env.BENCH_SIZES_MB ?? '1,100,1024').split(',').map(Number);
const RUNS = Number(process.env.BENCH_RUNS ?? 3);
const LARGE_RUNS = Number(process.env.BENCH_LARGE_RUNS ?? 1); // files of 500 MB and more
const ONE_SHOT_MAX_MB = 256; // the one-shot seal of a larger file does not fit the page
const median = (values: number[]) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];
const rate = (bytes: number, ms: number) => bytes / MB / (ms / 1000);

// --- process memory ---------------------------------------------------------------------------------------

function children(): Map<number, number[]> {
  const map = new Map<number, number[]>();
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = readFileSync(`/proc/${entry}/stat`, 'utf8');
      const ppid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
      map.set(ppid, [...(map.get(ppid) ?? []), Number(entry)]);
    } catch {
      // gone meanwhile
    }
  }
  return map;
}

interface Sample {
  renderer: number;
  chromium: number;
  server: number;
}

function sample(): Sample {
  const tree = children();
  const out: Sample = { renderer: 0, chromium: 0, server: 0 };
  const walk = (pid: number) => {
    for (const child of tree.get(pid) ?? []) {
      try {
        const comm = readFileSync(`/proc/${child}/comm`, 'utf8').trim();
        const rss = Number(/VmRSS:\s+(\d+)/.exec(readFileSync(`/proc/${child}/status`, 'utf8'))?.[1] ?? 0) * 1024;
        if (comm === 'halvane-backend') out.server += rss;
        else if (comm.includes('chrom')) {
          out.chromium += rss;
          if (readFileSync(`/proc/${child}/cmdline`, 'utf8').includes('--type=renderer')) out.renderer = Math.max(out.renderer, rss);
        }
      } catch {
        // gone meanwhile
      }
      walk(child);
    }
  };
  walk(process.pid);
  return out;
}

function dirBytes(dir: string): number {
  if (!existsSync(dir)) return 0;
  let total = 0;
  for (const entry of readdirSync(dir, { withFileTypes: true })) {
    const path = join(dir, entry.name);
    try {
      total += entry.isDirectory() ? dirBytes(path) : statSync(path).size;
    } catch {
      // gone meanwhile
    }
  }
  return total;
}

interface Peak extends Sample {
  disk: number;
}

async function watched<T>(diskDirs: string[], work: () => Promise<T>): Promise<{ result: T; peak: Peak }> {
  const base = sample();
  const peak: Peak = { renderer: 0, chromium: 0, server: 0, disk: 0 };
  let ticks = 0;
  const timer = setInterval(() => {
    const now = sample();
    peak.renderer = Math.max(peak.renderer, now.renderer - base.renderer);
    peak.chromium = Math.max(peak.chromium, now.chromium - base.chromium);
    peak.server = Math.max(peak.server, now.server - base.server);
    if (ticks++ % 5 === 0) peak.disk = Math.max(peak.disk, diskDirs.reduce((sum, d) => sum + dirBytes(d), 0));
  }, 50);
  try {
    return { result: await work(), peak };
  } finally {
    clearInterval(timer);
  }
}

function randomFile(dir: string, size: number): string {
  const path = join(dir, `bench-${size}.bin`);
  const fd = openSync(path, 'w');
  for (let left = size; left > 0; left -= 16 * MB) writeSync(fd, randomBytes(Math.min(left, 16 * MB)));
  closeSync(fd);
  return path;
}

const mb = (bytes: number) => `${(bytes / MB).toFixed(0)}`.padStart(5);

it('measures encrypted attachments against plain storage in Chromium', async () => {
  const work = mkdtempSync(join(tmpdir(), 'halvane-bench-attachments-'));
  const webRoot = join(work, 'web');
  await build({
    configFile: false,
    root: join(__dirname, 'page'),
    logLevel: 'error',
    build: { outDir: webRoot, emptyOutDir: true, target: 'es2022' },
  });
  const backend = await startBackend({ webRoot });
  const browser = await launchBrowser();
  try {
    const me = await backend.signedInUser('bench@example.com', 'Pass-word-123!', { username: 'bench' });
    const peer = await backend.signedInUser('peer@example.com', 'Pass-word-123!', { username: 'peer' });
    await backend.client({ serviceRole: true }).from('users').update({ tier: 'platinum' }).eq('auth_id', me.id);
    const session = (await me.client.auth.getSession()).data.session!;
    const page = browser.page;
    await page.goto(`${backend.url}/index.html`);
    await page.waitForFunction(() => 'bench' in window);
    await page.evaluate(
      ([url, key, s, user, other]) => (window as any).bench.setup(url, key, s, user, other),
      [backend.url, backend.anonKey, { access_token: session.access_token, refresh_token: session.refresh_token }, me.id, peer.id] as const,
    );
    const cdp = await page.context().newCDPSession(page);
    const profile = /--user-data-dir=(\S+)/.exec(
      readFileSync(`/proc/${[...children().get(process.pid) ?? []].find((p) => readFileSync(`/proc/${p}/comm`, 'utf8').includes('chrom'))}/cmdline`, 'utf8').replace(/\0/g, ' '),
    )?.[1];
    // Blob files Chromium pages out, and the origin's private files (where sealed uploads are staged).
    const diskDirs = profile ? [join(profile, 'Default', 'blob_storage'), join(profile, 'Default', 'File System')] : [];
    const settle = async () => {
      await cdp.send('HeapProfiler.collectGarbage');
      await page.waitForTimeout(300);
    };
    const call = <T>(name: string, arg?: unknown) => page.evaluate(([n, a]) => (window as any).bench[n as string](a), [name, arg] as const) as Promise<T>;

    console.log('peak memory over the figure before each operation, MB: renderer / all Chromium / on disk (blob files, private files) / server');
    console.log('enc/plain: against the plain row below it (for sealing: pieces against one WebCrypto call over the whole file)');
    console.log('  size   | operation        |    MB/s | enc/plain | renderer | Chromium |   on disk | server');
    for (const size of SIZES) {
      const bytes = size * MB;
      const path = randomFile(work, bytes);
      await page.setInputFiles('#file', path);
      const rows: Record<string, { ms: number[]; peak: Peak }> = {};
      const note = (op: string, ms: number, peak: Peak) => {
        const row = (rows[op] ??= { ms: [], peak: { renderer: 0, chromium: 0, server: 0, disk: 0 } });
        row.ms.push(ms);
        for (const k of Object.keys(peak) as Array<keyof Peak>) row.peak[k] = Math.max(row.peak[k], peak[k]);
      };
      const runs = size >= 500 ? LARGE_RUNS : RUNS;
      for (let run = 0; run < runs; run++) {
        await settle();
        const up = await watched(diskDirs, () => call<{ ms: number; record: any }>('encryptedUpload'));
        note('encrypt+upload', up.result.ms, up.peak);
        await settle();
        const down = await watched(diskDirs, () => call<{ ms: number; size: number }>('encryptedDownload', up.result.record));
        if (down.result.size !== bytes) throw new Error(`decrypted ${down.result.size} bytes of ${bytes}`);
        note('download+decrypt', down.result.ms, down.peak);
        await call('release', up.result.record.id);
        await settle();
        const pu = await watched(diskDirs, () => call<{ ms: number; id: string; path: string }>('plainUpload'));
        note('plain upload', pu.result.ms, pu.peak);
        await settle();
        const pd = await watched(diskDirs, () => call<{ ms: number; size: number }>('plainDownload', pu.result.path));
        note('plain download', pd.result.ms, pd.peak);
        await call('release', pu.result.id);
        await settle();
        const sp = await watched(diskDirs, () => call<{ ms: number }>('sealInPieces'));
        note('seal in pieces', sp.result.ms, sp.peak);
        if (size <= ONE_SHOT_MAX_MB) {
          await settle();
          const so = await watched(diskDirs, () => call<{ ms: number }>('sealOneShot'));
          note('seal one-shot', so.result.ms, so.peak);
        }
      }
      rmSync(path, { force: true });
      const speed = (op: string) => rate(bytes, median(rows[op].ms));
      const table = [['encrypt+upload', 'plain upload'], ['plain upload', ''], ['download+decrypt', 'plain download'], ['plain download', ''],
        ['seal in pieces', 'seal one-shot'], ['seal one-shot', '']];
      for (const [op, plain] of table) {
        if (!rows[op]) continue;
        const p = rows[op].peak;
        const ratio = plain && rows[plain] ? (speed(op) / speed(plain)).toFixed(2) : '';
        console.log(
          `${String(size).padStart(5)} MB | ${op.padEnd(16)} | ${speed(op).toFixed(1).padStart(7)} | ${ratio.padStart(9)} | ` +
            `${mb(p.renderer).padStart(8)} | ${mb(p.chromium).padStart(8)} | ${mb(p.disk).padStart(9)} | ${mb(p.server).padStart(6)}`,
        );
      }
    }
  } finally {
    await browser.close();
    await backend.stop();
    rmSync(work, { recursive: true, force: true });
  }
});
