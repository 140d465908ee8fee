import { afterAll, beforeAll, expect, it } from 'vitest';
import { createServer, type Server } from 'node:net';
import type { AddressInfo } from 'node:net';
import { chmodSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { startBackend, type Backend } from './harness';

// A minimal SMTP relay that records the messages it accepts.
const received: Array<{ from: string; to: string; data: string }> = [];
let relay: Server;
let backend: Backend;

beforeAll(async () => {
  relay = createServer((sock) => {
    let buf = '';
    let inData = false;
    const msg = { from: '', to: '', data: '' };
    sock.on('error', () => {});
    sock.write('220 relay ready\r\n');
    sock.on('data', (chunk) => {
      buf += chunk;
      while (true) {
        if (inData) {
          const end = buf.indexOf('\r\n.\r\n');
          if (end < 0) return;
          msg.data = buf.slice(0, end);
          buf = buf.slice(end + 5);
          inData = false;
          received.push({ ...msg });
          sock.write('250 queued\r\n');
          continue;
        }
        const nl = buf.indexOf('\r\n');
        if (nl < 0) return;
        const line = buf.slice(0, nl);
        buf = buf.slice(nl + 2);
        if (/^EHLO/i.test(line)) sock.write('250-relay\r\n250 OK\r\n');
        else if (/^MAIL FROM:/i.test(line)) (msg.from = line.slice(10)), sock.write('250 OK\r\n');
        else if (/^RCPT TO:/i.test(line)) (msg.to = line.slice(8)), sock.write('250 OK\r\n');
        else if (/^DATA/i.test(line)) (inData = true), sock.write('354 go ahead\r\n');
        else if (/^QUIT/i.test(line)) sock.end('221 bye\r\n');
        else sock.write('500 unknown\r\n');
      }
    });
  });
  await new Promise<void>((r) => relay.listen(0, '127.0.0.1', r));
  backend = await startBackend({ smtp: `smtp://127.0.0.1:${(relay.address() as AddressInfo).port}` });
});
afterAll(async () => {
  await backend?.stop();
  relay?.close();
});

it('sends e-mail through the configured relay instead of the dev mailbox', async () => {
  const { error } = await backend.client().auth.signUp({ email: 'relay@example.com', password: 'Pass-word-123!' });
  expect(error).toBeNull();
  for (let i = 0; i < 50 && received.length === 0; i++) await new Promise((r) => setTimeout(r, 100));
  expect(received).toHaveLength(1);
  expect(received[0].to).toBe('<relay@example.com>');
  expect(received[0].data).toContain('Subject: Confirm your signup');
  expect(received[0].data).toMatch(/\/auth\/v1\/verify\?token=/);
  expect(await backend.mailbox()).toEqual([]);
});

it('lets two tabs refresh with the same token at once, keeping both sessions usable', async () => {
  const email = 'tabs@example.com';
  const password = 'Pass-word-123!';
  await backend.client().auth.signUp({ email, password });
  for (let i = 0; i < 50 && !received.some((m) => m.to === `<${email}>`); i++) await new Promise((r) => setTimeout(r, 100));
  const link = received.find((m) => m.to === `<${email}>`)!.data.match(/http:\/\/\S+\/auth\/v1\/verify\?\S+/)![0];
  await fetch(link, { redirect: 'manual' });
  const { data } = await backend.client().auth.signInWithPassword({ email, password });
  const token = data.session!.refresh_token;
  const [a, b] = await Promise.all([
    backend.client().auth.refreshSession({ refresh_token: token }),
    backend.client().auth.refreshSession({ refresh_token: token }),
  ]);
  expect(a.error).toBeNull();
  expect(b.error).toBeNull();
  for (const s of [a, b]) {
    const next = await backend.client().auth.refreshSession({ refresh_token: s.data.session!.refresh_token });
    expect(next.error).toBeNull();
  }
});

it('keeps its keys and data across restarts and applies only new migrations', async () => {
  const dir = mkdtempSync(join(tmpdir(), 'halvane-restart-'));
  chmodSync(dir, 0o711);
  try {
    const first = await startBackend({ dataDir: dir });
    await first.createUser('keep@example.com', 'Pass-word-123!');
    await first.stop();
    const second = await startBackend({ dataDir: dir, extraMigrations: [join(__dirname, 'fixtures/9000_rest_fixture.sql')] });
    try {
      expect(second.anonKey).toBe(first.anonKey);
      const c = second.client();
      expect((await c.auth.signInWithPassword({ email: 'keep@example.com', password: 'Pass-word-123!' })).error).toBeNull();
      const { data, error } = await c.from('fx_servers').select('name');
      expect(error).toBeNull();
      expect(data).toEqual([]);
    } finally {
      await second.stop();
    }
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
});
