// Helpers to run the host and drive it through its engine's DevTools port.
import { spawn, execFileSync } from 'node:child_process';
import { existsSync, readFileSync, readdirSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

export const root = process.env.HALVANE_ROOT ?? new URL('../../../', import.meta.url).pathname;
export const hostBinary = join(root, 'build/bin/halvane');
const xprobeBinary = join(root, 'build/host/halvane-xprobe');

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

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
  return command === 'state' || command === 'windows' ? JSON.parse(out) : out;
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

export const appOrigin = 'https://halvane.localhost';

/** A DevTools protocol connection over WebSocket (node's WebSocket: run node with --experimental-websocket). */
class DevTools {
  static async connect(url) {
    const ws = new WebSocket(url);
    await new Promise((resolve, reject) => {
      ws.onopen = resolve;
      ws.onerror = () => reject(new Error(`cannot connect to ${url}`));
    });
    return new DevTools(ws);
  }

  constructor(ws) {
    this.ws = ws;
    this.nextId = 1;
    this.pending = new Map();
    ws.onmessage = (e) => {
      const m = JSON.parse(e.data);
      const p = m.id && this.pending.get(m.id);
      if (!p) return;
      this.pending.delete(m.id);
      if (m.error) p.reject(new Error(`${p.method}: ${m.error.message}`));
      else p.resolve(m.result);
    };
    ws.onclose = () => {
      for (const p of this.pending.values()) p.reject(new Error('the engine closed the connection'));
      this.pending.clear();
    };
  }

  send(method, params = {}, sessionId) {
    const id = this.nextId++;
    return new Promise((resolve, reject) => {
      this.pending.set(id, { resolve, reject, method });
      this.ws.send(JSON.stringify({ id, method, params, sessionId }));
    });
  }

  close() {
    this.ws.close();
  }
}

/** The running host, driven through its engine's DevTools port (the host's --automation mode). */
export class Session {
  /**
   * `binary` is what is started (the host, or a wrapper that runs `host`); the host process is found
   * by its command name `host`. Resolves once the entry page of the application's origin is loading.
   */
  static async start({ env = {}, profile = newProfile(), keepProfile = false, binary = hostBinary, host = binary } = {}) {
    const portFile = join(profile, 'engine', 'DevToolsActivePort');
    rmSync(portFile, { force: true });
    const child = spawn(binary, ['--automation'], {
      env: { ...process.env, HALVANE_PROFILE_DIR: profile, ...env },
      stdio: ['ignore', 'inherit', 'inherit'],
    });
    const session = new Session();
    Object.assign(session, { child, profile, keepProfile, hostExecutable: host });
    try {
      const [port, path] = await waitFor('the DevTools port', () => {
        if (child.exitCode !== null) throw new Error(`host exited with ${child.exitCode}`);
        try {
          const lines = readFileSync(portFile, 'utf8').split('\n');
          return lines.length >= 2 && lines[1] && lines;
        } catch {
          return false;
        }
      }, 60000);
      session.devtools = await DevTools.connect(`ws://127.0.0.1:${port}${path}`);
      const target = await waitFor('the entry page', async () => {
        const { targetInfos } = await session.devtools.send('Target.getTargets');
        return targetInfos.find((t) => t.type === 'page' && t.url.startsWith(appOrigin));
      }, 60000);
      const { sessionId } = await session.devtools.send('Target.attachToTarget', { targetId: target.targetId, flatten: true });
      session.sessionId = sessionId;
      session.pid = session.hostPid();
      // The placeholder may still be the window's document: wait for the entry page itself.
      await waitFor('the entry page to load', () =>
        session.run(`return location.origin === ${JSON.stringify(appOrigin)} && document.readyState === 'complete'`).catch(() => false), 60000);
    } catch (e) {
      await session.stop();
      throw e;
    }
    return session;
  }

  /** The host process. */
  hostPid() {
    const all = [this.child.pid, ...childPids(this.child.pid)];
    const pid = [...all, ...all.flatMap(childPids)].find((p) => {
      try {
        return readFileSync(`/proc/${p}/cmdline`, 'utf8').split('\0')[0] === (this.hostExecutable ?? hostBinary);
      } catch {
        return false;
      }
    });
    if (!pid) throw new Error('host process not found');
    return pid;
  }

  page(method, params = {}) {
    return this.devtools.send(method, params, this.sessionId);
  }

  /** Runs an async function body in the page (as a user gesture); `a` holds the arguments. */
  async run(body, ...args) {
    const expression = `(async (...a) => { ${body} })(...${JSON.stringify(args)})`;
    const r = await this.page('Runtime.evaluate', { expression, awaitPromise: true, returnByValue: true, userGesture: true });
    if (r.exceptionDetails) throw new Error(r.exceptionDetails.exception?.description ?? r.exceptionDetails.text);
    return r.result.value;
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

  navigate(url) {
    return this.page('Page.navigate', { url });
  }

  refresh() {
    return this.page('Page.reload');
  }

  async stop() {
    const pid = this.pid ?? this.child.pid;
    try {
      await Promise.race([this.devtools?.send('Browser.close'), sleep(5000)]);
    } catch {}
    this.devtools?.close();
    // Closing the engine's window ends the host. Make sure it did.
    const alive = () => existsSync(`/proc/${pid}`) && !readFileSync(`/proc/${pid}/stat`, 'utf8').includes(') Z ');
    try {
      await waitFor('the host to exit', () => !alive(), 15000, 100);
    } catch {
      try {
        process.kill(pid, 'SIGKILL');
      } catch {}
    }
    await new Promise((r) => (this.child.exitCode !== null || this.child.signalCode ? r() : this.child.once('exit', r)));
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
