// One pooled connection serves every request in turn, with its statements prepared once: nothing of one
// caller's role, claims or settings may reach the next caller's request, also after a request that failed,
// nor the server's own work on that connection (sign-in), nor outlive the session it came from.
import { afterAll, beforeAll, expect, it } from 'vitest';
import type { SupabaseClient } from '@supabase/supabase-js';
import { execFileSync } from 'node:child_process';
import { existsSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { repoRoot, startBackend, type Backend } from './harness';

let backend: Backend;

beforeAll(async () => {
  backend = await startBackend({
    extraArgs: ['--pool-size', '1'],
    extraMigrations: [join(repoRoot, 'backend/tests/fixtures/9500_request_context_fixture.sql')],
  });
});
afterAll(async () => backend?.stop());

async function identity(client: SupabaseClient) {
  const { data, error } = await client.rpc('request_identity');
  if (error) throw new Error(`${error.code}: ${error.message}`);
  return data as { role: string; sub: string | null; claims_sub: string | null; timeout: string };
}

it('runs each request as its own caller on a shared connection, after failures too', async () => {
  const anon = backend.client();
  const a = await backend.signedInUser('context-a@example.org', 'Pass-word-1!', { username: 'context_a' });
  const b = await backend.signedInUser('context-b@example.org', 'Pass-word-1!', { username: 'context_b' });
  const expected = (who: { id: string } | null) =>
    who ? { role: 'authenticated', sub: who.id, claims_sub: who.id } : { role: 'anon', sub: null, claims_sub: null };

  // Interleaved callers, each asking several times at once.
  const callers = [a, null, b, a, null, b, b, a];
  const seen = await Promise.all(callers.map((who) => identity(who ? who.client : anon)));
  seen.forEach((s, i) => expect(s).toMatchObject(expected(callers[i])));

  // A request that sets a claim and then fails leaves nothing behind for the next caller.
  const failed = await a.client.rpc('request_identity_fails');
  expect(failed.error?.message).toBe('refused');
  expect(await identity(anon)).toMatchObject(expected(null));
  expect(await identity(b.client)).toMatchObject(expected(b));

  // The service key after a user's request: its own role, no user's subject.
  const service = backend.client({ serviceRole: true });
  expect(await identity(service)).toMatchObject({ role: 'service_role', sub: null });
});

it("does the server's own work on that connection as itself, and refuses a token whose session ended", async () => {
  const anon = backend.client();
  const c = await backend.signedInUser('context-c@example.org', 'Pass-word-1!', { username: 'context_c' });
  await identity(anon);
  // Sign-in reads the accounts, which no caller's role may.
  const again = await backend.client().auth.signInWithPassword({ email: 'context-c@example.org', password: 'Pass-word-1!' });
  expect(again.error).toBeNull();

  expect(await identity(c.client)).toMatchObject({ role: 'authenticated', sub: c.id });
  // The session ends behind the server's back; the same token's next request must be refused.
  const data = join(backend.dataDir, 'data');
  const socket = existsSync(join(data, 'pg-location')) ? readFileSync(join(data, 'pg-location'), 'utf8').trim() : join(data, 'pg');
  const sql = `delete from auth.sessions where user_id = '${c.id}'`;
  execFileSync('psql', ['-h', socket, '-U', 'postgres', '-d', 'postgres', '-qAt', '-c', sql]);
  const refused = await c.client.rpc('request_identity');
  expect(refused.error?.code).toBe('PT401');
  expect(await identity(anon)).toMatchObject({ role: 'anon', sub: null });
});
