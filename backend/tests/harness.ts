// Test harness for suites that need a real local Backend.
//
//   const backend = await startBackend();            // own temp data dir, free port, private PostgreSQL
//   const client = backend.client();                 // @supabase/supabase-js client with the publishable key
//   await backend.createUser('a@x.org', 'Pass-word-1!', { username: 'a' });  // signed up and confirmed
//   const { client: c, id, token } = await backend.signedInUser('a@x.org', 'Pass-word-1!', { username: 'a' });
//   const mails = await backend.mailbox('a@x.org');  // e-mails the server would have sent
//   await backend.stop();                            // stops the server and its cluster, removes the data dir
//
// Options: webRoot (serve a client build at /, e.g. build/web), appOrigin, extraMigrations (SQL files
// applied after backend/migrations, in file-name order), refreshReuseInterval (seconds), smtp (relay),
// extraArgs (further server options), dev (false: no development mode, so no dev mailbox).
// The binary is build/bin/halvane-backend (override with HALVANE_BACKEND_BIN).
import { spawn, type ChildProcess } from 'node:child_process';
import { chmodSync, mkdtempSync, readdirSync, rmSync, symlinkSync, mkdirSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { basename, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { createClient, type SupabaseClient, type SupabaseClientOptions } from '@supabase/supabase-js';

export const repoRoot = resolve(fileURLToPath(new URL('.', import.meta.url)), '../..');

export interface Mail {
  id: number;
  to: string;
  subject: string;
  text: string;
  links: string[];
  time: string;
}

export interface BackendOptions {
  webRoot?: string;
  appOrigin?: string;
  extraMigrations?: string[];
  refreshReuseInterval?: number;
  /** smtp://host:port: e-mail goes to this relay instead of the dev mailbox. */
  smtp?: string;
  /** Reuse this directory (kept by stop()) instead of a fresh temporary one. */
  dataDir?: string;
  /** Further server options, e.g. ['--livekit-secret', 'x']. */
  extraArgs?: string[];
  /** Development mode (the dev mailbox is served); on unless false. */
  dev?: boolean;
}

export interface Backend {
  url: string;
  anonKey: string;
  serviceRoleKey: string;
  dataDir: string;
  /** E-mails kept by the dev mailbox, oldest first; only those sent to `to` when given. */
  mailbox(to?: string): Promise<Mail[]>;
  /** The newest e-mail to `to`, waiting briefly for it to arrive. */
  lastMail(to: string, subject?: string | RegExp): Promise<Mail>;
  /** Signs up and confirms an account through its e-mail link; `data` is the sign-up metadata. */
  createUser(email: string, password: string, data?: Record<string, unknown>): Promise<{ id: string; email: string }>;
  /**
   * A new confirmed user and a client signed in as them; its realtime connection already carries the
   * user's token, so a channel joined next is joined as that user.
   */
  signedInUser(
    email: string,
    password: string,
    data?: Record<string, unknown>,
  ): Promise<{ client: SupabaseClient; id: string; token: string }>;
  /** A client with the publishable key (or the service key), no persisted session, no auto refresh. */
  client(options?: SupabaseClientOptions<'public'> & { serviceRole?: boolean }): SupabaseClient;
  stop(): Promise<void>;
}

/** A minimal storage for the client library (PKCE code verifiers, sessions) in node. */
export function memoryStorage() {
  const items = new Map<string, string>();
  return {
    getItem: (k: string) => items.get(k) ?? null,
    setItem: (k: string, v: string) => void items.set(k, v),
    removeItem: (k: string) => void items.delete(k),
  };
}

// Realtime is not used by these suites; node 20 has no WebSocket unless started with --experimental-websocket.
class NoWebSocket {
  constructor() {
    throw new Error('WebSocket is not available in this node');
  }
}

export async function startBackend(options: BackendOptions = {}): Promise<Backend> {
  const bin = process.env.HALVANE_BACKEND_BIN ?? join(repoRoot, 'build/bin/halvane-backend');
  const dataDir = options.dataDir ?? mkdtempSync(join(tmpdir(), 'halvane-backend-'));
  // As root the cluster runs as an unprivileged user, which must be able to pass through this directory.
  if (!options.dataDir) chmodSync(dataDir, 0o711);
  const args = ['--data-dir', join(dataDir, 'data'), '--port', '0', '--ephemeral', '--pool-size', '6'];
  // Development mode: the dev mailbox is served (the suites read their e-mail links there).
  if (options.dev !== false) args.push('--dev');
  if (options.webRoot) args.push('--web-root', options.webRoot);
  if (options.appOrigin) args.push('--app-origin', options.appOrigin);
  if (options.smtp) args.push('--smtp', options.smtp);
  if (options.refreshReuseInterval !== undefined) args.push('--refresh-reuse-interval', String(options.refreshReuseInterval));
  if (options.extraArgs) args.push(...options.extraArgs);
  if (options.extraMigrations?.length) {
    const dir = join(dataDir, 'migrations');
    rmSync(dir, { recursive: true, force: true });
    mkdirSync(dir);
    const base = join(repoRoot, 'backend/migrations');
    for (const f of readdirSync(base).filter((f) => f.endsWith('.sql'))) symlinkSync(join(base, f), join(dir, f));
    for (const f of options.extraMigrations) symlinkSync(resolve(f), join(dir, basename(f)));
    args.push('--migrations', dir);
  }
  const child: ChildProcess = spawn(bin, args, { stdio: ['ignore', 'pipe', 'pipe'] });
  let stderr = '';
  child.stderr!.on('data', (d) => (stderr += d));
  const info = await new Promise<{ url: string; anonKey: string; serviceRoleKey: string }>((ok, fail) => {
    let out = '';
    const timer = setTimeout(() => fail(new Error(`halvane-backend did not start in time\n${stderr}`)), 90_000);
    child.stdout!.on('data', (d) => {
      out += d;
      const nl = out.indexOf('\n');
      if (nl >= 0) {
        clearTimeout(timer);
        try {
          ok(JSON.parse(out.slice(0, nl)));
        } catch (e) {
          fail(e);
        }
      }
    });
    child.on('exit', (code) => {
      clearTimeout(timer);
      fail(new Error(`halvane-backend exited (${code}) before it was ready\n${stderr}`));
    });
  });

  const mailbox = async (to?: string): Promise<Mail[]> => {
    const res = await fetch(`${info.url}/dev/mailbox${to ? `?to=${encodeURIComponent(to)}` : ''}`);
    return (await res.json()) as Mail[];
  };

  const backend: Backend = {
    ...info,
    dataDir,
    mailbox,
    async lastMail(to, subject) {
      for (let i = 0; i < 50; i++) {
        const mails = (await mailbox(to)).filter(
          (m) => subject === undefined || (typeof subject === 'string' ? m.subject === subject : subject.test(m.subject)),
        );
        if (mails.length) return mails[mails.length - 1];
        await new Promise((r) => setTimeout(r, 100));
      }
      throw new Error(`no e-mail to ${to}`);
    },
    async createUser(email, password, data = {}) {
      const { data: up, error } = await backend.client().auth.signUp({ email, password, options: { data } });
      if (error) throw error;
      const mail = await backend.lastMail(email.trim().toLowerCase(), 'Confirm your signup');
      const res = await fetch(mail.links[0], { redirect: 'manual' });
      if (res.status !== 303 || res.headers.get('location')?.includes('error=')) throw new Error(`confirmation failed for ${email}`);
      return { id: up.user!.id, email: up.user!.email! };
    },
    async signedInUser(email, password, data = {}) {
      const { id } = await backend.createUser(email, password, data);
      const client = backend.client();
      const { data: signedIn, error } = await client.auth.signInWithPassword({ email, password });
      if (error) throw error;
      const token = signedIn.session!.access_token;
      await client.realtime.setAuth(token);
      return { client, id, token };
    },
    client(opts = {}) {
      const { serviceRole, ...rest } = opts;
      return createClient(info.url, serviceRole ? info.serviceRoleKey : info.anonKey, {
        ...rest,
        auth: { persistSession: false, autoRefreshToken: false, detectSessionInUrl: false, ...rest.auth },
        realtime: { transport: (globalThis as any).WebSocket ?? NoWebSocket, ...rest.realtime } as any,
      });
    },
    async stop() {
      if (child.exitCode === null) {
        const exited = new Promise((r) => child.once('exit', r));
        child.kill('SIGTERM');
        await exited;
      }
      if (!options.dataDir) rmSync(dataDir, { recursive: true, force: true });
    },
  };
  return backend;
}
