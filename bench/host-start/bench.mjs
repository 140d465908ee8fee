// See run.sh. Usage: node bench/host-start/bench.mjs [runs]
// HALVANE_BASELINE_HOST=path adds another host build (e.g. an older engine) to the comparison.
import { spawn } from 'node:child_process';
import { mkdtempSync, readFileSync, readdirSync, rmSync, existsSync, statSync } from 'node:fs';
import { createServer } from 'node:http';
import { tmpdir } from 'node:os';
import { extname, join, normalize } from 'node:path';

const root = new URL('../../', import.meta.url).pathname;
const webDir = join(root, 'build/web');
const host = join(root, 'build/bin/halvane');
const chromium = '/usr/bin/chromium';
const baseline = process.env.HALVANE_BASELINE_HOST;
const runs = Number(process.argv[2] ?? 5);
const settleMs = 3000;

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

// The same bytes the host embeds, with the same fallbacks, and a beacon on the page's load event.
const types = { '.html': 'text/html; charset=utf-8', '.js': 'text/javascript', '.json': 'application/json',
  '.webmanifest': 'application/manifest+json', '.png': 'image/png', '.jpg': 'image/jpeg', '.ico': 'image/x-icon',
  '.wasm': 'application/wasm', '.css': 'text/css' };
const beacon = '<script>addEventListener("load",()=>navigator.sendBeacon("/__loaded"))</script>';
let onLoaded = () => {};
function file(p) {
  for (const c of [p, `${p}.html`, `${p.replace(/\/$/, '')}/index.html`, '/index.html']) {
    const f = join(webDir, normalize(c));
    if (f.startsWith(webDir) && existsSync(f) && statSync(f).isFile()) return f;
  }
}
const server = createServer((req, res) => {
  const path = decodeURIComponent(new URL(req.url, 'http://x').pathname);
  if (path === '/__loaded') {
    onLoaded();
    return res.end();
  }
  const f = file(path);
  let body = readFileSync(f);
  if (f.endsWith('.html')) body = Buffer.from(body.toString().replace('</body>', `${beacon}</body>`));
  res.writeHead(200, { 'content-type': types[extname(f)] ?? 'application/octet-stream' });
  res.end(body);
});
await new Promise((r) => server.listen(0, '127.0.0.1', r));
const url = `http://127.0.0.1:${server.address().port}/`;

function descendants(pid) {
  const children = new Map();
  for (const d of readdirSync('/proc')) {
    if (!/^\d+$/.test(d)) continue;
    try {
      const stat = readFileSync(`/proc/${d}/stat`, 'utf8');
      const ppid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
      if (!children.has(ppid)) children.set(ppid, []);
      children.get(ppid).push(Number(d));
    } catch {}
  }
  const out = [pid];
  for (let i = 0; i < out.length; i++) out.push(...(children.get(out[i]) ?? []));
  return out;
}

// What a process of the tree is: the host itself, the engine's browser process, or the engine
// child's --type (a utility process by its service).
function role(pid, root) {
  // Chromium's children rewrite their command line into one space-separated string.
  const argv = readFileSync(`/proc/${pid}/cmdline`, 'utf8').split(/[\0 ]/);
  const flag = (name) => argv.find((a) => a.startsWith(`--${name}=`))?.slice(name.length + 3);
  const type = flag('type');
  if (!type) return pid === root && !argv[0].includes('chromium') ? 'host' : argv[0].includes('crashpad') ? 'crashpad' : 'browser';
  if (type === 'utility') return `utility ${(flag('utility-sub-type') ?? '').split('.').pop()}`;
  if (type === 'zygote') return argv.includes('--no-zygote-sandbox') ? 'zygote (unsandboxed)' : 'zygote';
  return type;
}

// PSS of every process in the tree, by role (KiB): total, anonymous, file-backed, shared memory.
function pssByRole(pid) {
  const byRole = {};
  for (const p of descendants(pid)) {
    try {
      const text = readFileSync(`/proc/${p}/smaps_rollup`, 'utf8');
      const field = (name) => Number(text.match(new RegExp(`^${name}:\\s+(\\d+) kB`, 'm'))?.[1] ?? 0);
      let r = role(p, pid);
      while (byRole[r] && byRole[r].pid !== p) r += '+';
      byRole[r] = { pid: p, pss: field('Pss'), anon: field('Pss_Anon'), file: field('Pss_File'), shmem: field('Pss_Shmem') };
    } catch {}
  }
  return byRole;
}

async function measure(kind) {
  const profile = mkdtempSync(join(tmpdir(), `halvane-bench-${kind}-`));
  const start = process.hrtime.bigint();
  let loaded;
  const done = new Promise((r) => (loaded = r));
  let child;
  if (kind === 'host' || kind === 'baseline') {
    const env = { ...process.env, HALVANE_PROFILE_DIR: profile, HALVANE_REPORT_FIRST_LOAD: '1' };
    child = spawn(kind === 'host' ? host : baseline, [], { env, stdio: ['ignore', 'pipe', 'ignore'] });
    child.stdout.on('data', (d) => {
      const line = d.toString().match(/first-load-finished (\S*)/);
      if (line) loaded(line[1].startsWith('https://halvane.localhost/') ? undefined : `wrong document ${line[1].slice(0, 60)}`);
    });
  } else {
    onLoaded = loaded;
    child = spawn(chromium, [`--app=${url}`, `--user-data-dir=${profile}`, '--no-sandbox', '--disable-gpu',
      '--no-first-run', '--disable-background-networking', '--disable-component-update', '--disable-sync',
      '--disable-quic', '--no-default-browser-check'], { stdio: 'ignore' });
  }
  const timeout = setTimeout(() => loaded('timeout'), 60000);
  const r = await done;
  clearTimeout(timeout);
  if (r === 'timeout') throw new Error(`${kind}: no load within 60 s`);
  // Older host builds may report the placeholder's load: no first-load time for that run, PSS still.
  if (r) console.error(`${kind}: the first load reported is not the application's (${r}): time left out`);
  const ms = r ? NaN : Number(process.hrtime.bigint() - start) / 1e6;
  await sleep(settleMs);
  const processes = pssByRole(child.pid);
  const pss = Object.values(processes).reduce((sum, p) => sum + p.pss, 0);
  child.kill('SIGTERM');
  await new Promise((r) => (child.exitCode !== null ? r() : child.once('exit', r)));
  await sleep(300);
  rmSync(profile, { recursive: true, force: true });
  return { ms, pss, processes };
}

const results = { host: [], ...(baseline ? { baseline: [] } : {}), chromium: [] };
for (const kind of Object.keys(results)) await measure(kind);  // warm the page cache for each binary once
for (let i = 0; i < runs; i++) {
  for (const kind of Object.keys(results)) results[kind].push(await measure(kind));
}
server.close();

const row = (kind) => {
  const ms = median(results[kind].map((r) => r.ms).filter((x) => !Number.isNaN(x))) ?? NaN;
  const mib = median(results[kind].map((r) => r.pss)) / 1024;
  // Anonymous memory alone: file-backed PSS also shrinks when other programs map the same files.
  const anon = median(results[kind].map((r) => Object.values(r.processes).reduce((s, p) => s + p.anon, 0))) / 1024;
  return { ms, mib, anon };
};
const c = row('chromium');
const label = { host: 'halvane', baseline: `baseline (${baseline})`, chromium: 'chromium --app (loopback)' };
console.log(`host-start: ${runs} runs each, medians (PSS ${settleMs / 1000} s after the load, process tree)`);
console.log(`  ${'shell'.padEnd(40)} ${'first load (ms)'.padStart(16)} ${'PSS (MiB)'.padStart(10)} ${'anon (MiB)'.padStart(11)} ${'ratio to chromium'.padStart(18)} ${'anon ratio'.padStart(11)}`);
for (const kind of Object.keys(results)) {
  const r = row(kind);
  const ratio = `${(r.ms / c.ms).toFixed(2)} / ${(r.mib / c.mib).toFixed(2)}`;
  console.log(`  ${label[kind].slice(0, 40).padEnd(40)} ${r.ms.toFixed(0).padStart(16)} ${r.mib.toFixed(1).padStart(10)} ` +
    `${r.anon.toFixed(1).padStart(11)} ${ratio.padStart(18)} ${(r.anon / c.anon).toFixed(2).padStart(11)}`);
}
// Per process (median over the runs of each role; a role missing from a run counts as 0).
console.log(`  per process, PSS MiB (anonymous / file / shared memory):`);
for (const kind of Object.keys(results)) {
  const roles = [...new Set(results[kind].flatMap((r) => Object.keys(r.processes)))].sort();
  console.log(`    ${label[kind]}`);
  for (const r of roles) {
    const m = (f) => median(results[kind].map((x) => x.processes[r]?.[f] ?? 0)) / 1024;
    console.log(`      ${r.padEnd(36)} ${m('pss').toFixed(1).padStart(7)}  (${m('anon').toFixed(1)} / ${m('file').toFixed(1)} / ${m('shmem').toFixed(1)})`);
  }
}
if (baseline) {
  const h = row('host');
  const b = row('baseline');
  console.log(`  ratio halvane/baseline: first load ${(h.ms / b.ms).toFixed(2)}, PSS ${(h.mib / b.mib).toFixed(2)}, ` +
    `anon ${(h.anon / b.anon).toFixed(2)}`);
}
