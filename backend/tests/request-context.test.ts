// One pooled connection serves every request in turn, with its statements prepared once: nothing of one
// caller's role, claims or settings may reach the next caller's request, also after a request that failed.
import { afterAll, beforeAll, expect, it } from 'vitest';
import type { SupabaseClient } from '@supabase/supabase-js';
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
