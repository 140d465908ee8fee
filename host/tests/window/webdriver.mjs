// A small W3C WebDriver client over fetch, and helpers to run the host under WebKitWebDriver.
import { spawn, execFileSync } from 'node:child_process';
import { existsSync, readFileSync, readdirSync, mkdtempSync, rmSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

export const root = process.env.HALVANE_ROOT ?? new URL('../../../', import.meta.url).pathname;
export const hostBinary = join(root, 'build/bin/halvane');
const xprobeBinary = join(root, 'build/host/halvane-xprobe');

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

export function freePort() {
  return new Promise((resolve, reject) => {
    const srv = createServer();
    srv.unref();
    srv.on('error', reject);
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

export async function waitFor(what, check, timeoutMs = 15000, everyMs = 50) {
  const end = Date.now() + timeoutMs;
  let last;
  while (Date.now() < end) {
    last = await check();
    if (last) return last;
    await sleep(everyMs);
  }
  throw new Error(`timed out waiting for ${what}`);
}

/** The host window as the X server sees it. */
export function xprobe(command, pid) {
  const args = pid === undefined ? [command] : [command, String(pid)];
  const out = execFileSync(xprobeBinary, args, { encoding: 'utf8' });
  return command === 'state' ? JSON.parse(out) : out;
}

export function newProfile() {
  return mkdtempSync(join(tmpdir(), 'halvane-profile-'));
}

function childPids(pid) {
  const pids = [];
  for (const task of readdirSync(`/proc/${pid}/task`)) {
    try {
      pids.push(...readFileSync(`/proc/${pid}/task/${task}/children`, 'utf8').split(/\s+/).filter(Boolean).map(Number));
    } catch {}
  }
  return pids;
}

export class Session {
  constructor(base, id, driver, profile) {
    Object.assign(this, { base, id, driver, profile });
  }

  /**
   * `binary` is what the driver launches (the host, or a wrapper that runs `host`); the host process
   * is found by its command name `host`.
   */
  static async start({ env = {}, profile = newProfile(), keepProfile = false, binary = hostBinary, host = binary } = {}) {
    const port = await freePort();
    const driver = spawn('WebKitWebDriver', [`--port=${port}`], {
      env: { ...process.env, HALVANE_PROFILE_DIR: profile, ...env },
      stdio: ['ignore', 'ignore', 'pipe'],
    });
    // The host inherits this pipe; never let it keep the test process alive.
    driver.stderr.on('data', (d) => process.stderr.write(d));
    driver.stderr.unref();
    const base = `http://127.0.0.1:${port}`;
    await waitFor('WebKitWebDriver', async () => {
      try {
        return (await fetch(`${base}/status`)).ok;
      } catch {
        return false;
      }
    });
    const res = await fetch(`${base}/session`, {
      method: 'POST',
      headers: { 'content-type': 'application/json' },
      body: JSON.stringify({
        capabilities: {
          alwaysMatch: { 'webkitgtk:browserOptions': { binary, args: ['--automation'] } },
        },
      }),
    });
    const body = await res.json();
    if (!res.ok) {
      driver.kill();
      throw new Error(`new session failed: ${JSON.stringify(body)}`);
    }
    const session = new Session(base, body.value.sessionId, driver, profile);
    session.keepProfile = keepProfile;
    session.hostExecutable = host;
    session.pid = session.hostPid();
    return session;
  }

  /** The host process the driver launched. */
  hostPid() {
    const children = childPids(this.driver.pid);
    const pid = [...children, ...children.flatMap(childPids)].find((p) => {
      try {
        return readFileSync(`/proc/${p}/cmdline`, 'utf8').split('\0')[0] === (this.hostExecutable ?? hostBinary);
      } catch {
        return false;
      }
    });
    if (!pid) throw new Error('host process not found');
    return pid;
  }

  async command(method, path, body) {
    const res = await fetch(`${this.base}/session/${this.id}${path}`, {
      method,
      headers: { 'content-type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const json = await res.json();
    if (!res.ok) throw new Error(`${method} ${path}: ${JSON.stringify(json.value)}`);
    return json.value;
  }

  /** Runs an async function body in the page; `done` is the last argument's callback. */
  run(body, ...args) {
    const script = `const done = arguments[arguments.length - 1];
      (async (...a) => { ${body} })(...Array.prototype.slice.call(arguments, 0, -1))
        .then((v) => done({ ok: true, v }), (e) => done({ ok: false, e: String(e && e.message ? e.message : e) }));`;
    return this.command('POST', '/execute/async', { script, args }).then((r) => {
      if (!r.ok) throw new Error(r.e);
      return r.v;
    });
  }

  /** Invokes a host command; resolves to {ok, value} (errors are values, not throws). */
  invoke(cmd, args = {}) {
    return this.run(
      `try { return { ok: true, value: await window.__HALVANE_INTERNALS__.invoke(a[0], a[1]) }; }
       catch (e) { return { ok: false, value: e }; }`,
      cmd,
      args,
    );
  }

  refresh() {
    return this.command('POST', '/refresh', {});
  }

  async stop() {
    try {
      // A driver whose browser went away may never answer.
      await fetch(`${this.base}/session/${this.id}`, { method: 'DELETE', signal: AbortSignal.timeout(10000) });
    } catch {}
    // Closing the session closes the window; the host then exits. Make sure it did.
    const alive = () => existsSync(`/proc/${this.pid}`) && !readFileSync(`/proc/${this.pid}/stat`, 'utf8').includes(') Z ');
    try {
      await waitFor('the host to exit', () => !alive(), 10000, 100);
    } catch {
      try {
        process.kill(this.pid, 'SIGKILL');
      } catch {}
    }
    this.driver.kill();
    await new Promise((r) => (this.driver.exitCode !== null ? r() : this.driver.once('exit', r)));
    if (!this.keepProfile) rmSync(this.profile, { recursive: true, force: true });
  }
}

/** Bundles a test entry of the client for the host's page: a script that defines `window[name]`. */
export async function bundleEntry(entry, name) {
  const { build } = await import('vite');
  const out = await build({
    configFile: false,
    logLevel: 'error',
    define: { 'process.env.NODE_ENV': '"production"' },
    build: {
      write: false,
      minify: false,
      lib: { entry: join(root, entry), formats: ['iife'], name },
    },
  });
  return `${out[0].output[0].code}; window.${name} = ${name};`;
}
