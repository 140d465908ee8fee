/// <reference types="vite/client" />
// The client's server directory and join flows against the real Backend.

import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { SupabaseClient } from '@supabase/supabase-js';
import { fetchPublicServerDiscovery, searchPublicServers } from '../../client/servers/directory';
import { joinFromDirectory, joinFromFeedPost } from '../../client/servers/membership';
import { startBackend, type Backend } from './harness';

let backend: Backend;
let owner: SupabaseClient;
let visitor: SupabaseClient;
let visitorId: string;
const ids: Record<string, number> = {};
const codes: Record<string, string> = {};

async function signedIn(name: string) {
  const { client: c, id } = await backend.signedInUser(`${name}@example.com`, 'Pass-word-123!', { username: name });
  return { c, id };
}

beforeAll(async () => {
  backend = await startBackend();
  owner = (await signedIn('owner')).c;
  const v = await signedIn('visitor');
  visitor = v.c;
  visitorId = v.id;
  const rows = [
    { key: 'chess', display_name: 'Chess, Inc. (club)', handle: 'chess_club', category: 'gaming', description: 'Openings "and" endgames' },
    { key: 'jazz', display_name: 'Jazz Cellar', handle: 'jazz', category: 'music', description: null },
    { key: 'vault', display_name: 'The Vault', handle: 'vault', category: 'gaming', visibility: 'private' },
    { key: 'guild', display_name: 'Guild Hall', handle: 'guild_hall', category: 'gaming', require_approval: true },
  ];
  let n = 0;
  for (const { key, ...row } of rows) {
    const invite_code = `Zq${key.slice(0, 3)}${++n}xx`.slice(0, 8).padEnd(8, 'x');
    const { data, error } = await owner.from('servers').insert({ ...row, invite_code }).select('id, invite_code').single();
    if (error) throw error;
    ids[key] = data.id;
    codes[key] = data.invite_code;
  }
});

afterAll(async () => {
  await backend?.stop();
});

const names = (rows: Array<{ display_name?: string | null }>) => rows.map((r) => r.display_name);

describe('directory', () => {
  it('searches names as one quoted value, handles as patterns, invite codes of any visibility', async () => {
    const opts = { userId: visitorId, includeMemberships: true, includeJoinRequests: true };
    expect(names(await searchPublicServers(visitor, 'Inc. (club)', 30, opts))).toEqual(['Chess, Inc. (club)']);
    expect(names(await searchPublicServers(visitor, '"and"', 30, opts))).toEqual(['Chess, Inc. (club)']);
    expect(names(await searchPublicServers(visitor, 'x),visibility.eq.private', 30, opts))).toEqual([]);
    expect(names(await searchPublicServers(visitor, 'h/%L%', 30, opts)).sort()).toEqual(['Chess, Inc. (club)', 'Guild Hall']);
    expect(names(await searchPublicServers(visitor, 'h/JAZ_', 30, opts))).toEqual(['Jazz Cellar']);
    expect(names(await searchPublicServers(visitor, 'vault', 30, opts))).toEqual([]);
    const byCode = await searchPublicServers(visitor, codes.vault, 30, opts);
    expect(byCode).toMatchObject([{ id: ids.vault, display_name: 'The Vault', member_count: 1, isMember: false, pending_join_request: false }]);
    expect(names(await searchPublicServers(visitor, codes.vault.slice(0, 7), 30, opts))).toEqual([]);
    const gaming = await fetchPublicServerDiscovery(visitor, 'gaming', 50, opts);
    expect(names(gaming)).toEqual(['Guild Hall', 'Chess, Inc. (club)']);
    expect(gaming.map((s) => s.member_count)).toEqual([1, 1]);
  });
});

describe('joining', () => {
  const alerts: string[] = [];
  const ctx = () => ({ client: visitor, userId: visitorId, alert: (title: string, message: string) => void alerts.push(`${title}: ${message}`) });

  it('requests, withdraws and joins from the directory', async () => {
    const [guild] = await searchPublicServers(visitor, 'h/guild_hall', 30, { userId: visitorId, includeJoinRequests: true });
    expect(await joinFromDirectory(ctx(), guild)).toEqual({ outcome: 'pending', requireApproval: true });
    const [pending] = await searchPublicServers(visitor, 'h/guild_hall', 30, { userId: visitorId, includeJoinRequests: true });
    expect(pending.pending_join_request).toBe(true);
    expect(await joinFromDirectory(ctx(), pending)).toEqual({ outcome: 'withdrawn' });
    // Without a known code the directory reads it; a public open server joins at once.
    expect(await joinFromDirectory(ctx(), { id: ids.jazz, invite_code: null, require_approval: false })).toEqual({ outcome: 'joined' });
    expect(await joinFromDirectory({ ...ctx(), userId: null }, { id: ids.jazz })).toEqual({ outcome: 'failed' });
    expect(alerts).toEqual([
      'Request sent: The server team will review your join request.',
      'Request cancelled: Your join request was withdrawn.',
      'Sign in: You need to be signed in to join a server.',
    ]);
  });

  it('joins from a feed post, ignoring a second tap while the first runs', async () => {
    alerts.length = 0;
    const post = { server_id: ids.chess, server_name: 'Chess, Inc. (club)' };
    const [first, second] = await Promise.all([joinFromFeedPost(ctx(), post), joinFromFeedPost(ctx(), post)]);
    expect(second).toBeNull();
    expect(first).toMatchObject({ joined: true, pending: false, flags: { server_already_member: true, can_join_server: false, server_invite_code: codes.chess } });
    expect(alerts).toEqual(['Joined: You joined Chess, Inc. (club).']);
  });
});
