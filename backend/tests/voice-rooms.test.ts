// Who may enter a voice room: members with access to that voice channel, and the two users of a call room
// unless one has blocked the other.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { RealtimeChannel, SupabaseClient } from '@supabase/supabase-js';
import { startBackend, type Backend } from './harness';

type Row = Record<string, any>;
let backend: Backend;
let admin: SupabaseClient;
const users: Record<string, { client: SupabaseClient; id: string }> = {};
const rooms: Record<string, string> = {};

async function must<T>(query: PromiseLike<{ data: T; error: any }>): Promise<NonNullable<T>> {
  const { data, error } = await query;
  if (error) throw new Error(error.message);
  return data as NonNullable<T>;
}

const canJoin = async (who: string, room: string) => must(users[who].client.rpc('can_join_voice_room', { p_room: room }));
const dmRoom = (a: string, b: string) => `dm-${[users[a].id, users[b].id].sort().join('-')}`;

beforeAll(async () => {
  backend = await startBackend();
  admin = backend.client({ serviceRole: true });
  for (const name of ['owner', 'member', 'gatedout', 'outsider']) {
    const { client, id } = await backend.signedInUser(`${name}@example.com`, 'Pass-word-123!', { username: name, display_name: name });
    users[name] = { client, id };
  }
  const server = (await must(users.owner.client.from('servers').insert({ display_name: 'Guild', visibility: 'private' }).select('id').single())) as Row;
  for (const name of ['member', 'gatedout']) await must(admin.from('server_members').insert({ server_id: server.id, user_id: users[name].id, role: 'member' }));
  const channel = async (name: string, type: string) =>
    String(((await must(users.owner.client.rpc('manage_server_channel', { p_server_id: server.id, p_name: name, p_type: type, p_position: 0, p_tier_id: null, p_channel_id: null }))) as Row).id);
  rooms.voice = await channel('talk', 'voice');
  rooms.text = await channel('chat', 'text');
  rooms.gated = await channel('vip-talk', 'voice');
  // A tier nobody holds gates the second voice channel.
  await must(admin.from('channels').update({ tier_id: 4242 }).eq('id', Number(rooms.gated)));
});

afterAll(async () => {
  for (const u of Object.values(users)) u.client.realtime.disconnect();
  await backend?.stop();
});

/** Joins a private voice presence channel as `who`: "SUBSCRIBED" or the refusal. */
function joinPresence(who: string, channelId: string): Promise<{ status: string; channel: RealtimeChannel }> {
  const channel = users[who].client
    .channel(`voice_presence:${channelId}`, { config: { private: true, presence: { key: users[who].id } } })
    .on('presence', { event: 'sync' }, () => {});
  return new Promise((done) =>
    channel.subscribe((status, err) => {
      if (status === 'SUBSCRIBED') done({ status, channel });
      else if (status === 'CHANNEL_ERROR' || status === 'TIMED_OUT') done({ status: `${status} ${err?.message ?? ''}`, channel });
    }),
  );
}

describe('can_join_voice_room', () => {
  it.each([
    ['owner', 'voice', true],
    ['member', 'voice', true],
    ['outsider', 'voice', false],
    ['member', 'text', false],
    ['owner', 'gated', true],
    ['gatedout', 'gated', false],
  ])('%s in the %s channel room: %s', async (who, room, allowed) => {
    expect(await canJoin(who, rooms[room])).toBe(allowed);
  });

  it('opens a call room to its two users only, under its sorted name only', async () => {
    expect(await canJoin('member', dmRoom('member', 'outsider'))).toBe(true);
    expect(await canJoin('outsider', dmRoom('member', 'outsider'))).toBe(true);
    expect(await canJoin('owner', dmRoom('member', 'outsider'))).toBe(false);
    const [a, b] = [users.member.id, users.outsider.id].sort();
    expect(await canJoin('member', `dm-${b}-${a}`)).toBe(false);
    expect(await canJoin('member', `dm-${a}-${a}`)).toBe(false);
    const anonymous = await backend.client().rpc('can_join_voice_room', { p_room: dmRoom('member', 'outsider') });
    expect(anonymous.data === true).toBe(false);
  });

  it('closes a call room to both users while one blocks the other', async () => {
    const room = dmRoom('owner', 'gatedout');
    const block = (await must(users.gatedout.client.from('friendships').insert({ requester_id: users.gatedout.id, recipient_id: users.owner.id, status: 'blocked' }).select('id').single())) as Row;
    expect([await canJoin('owner', room), await canJoin('gatedout', room)]).toEqual([false, false]);
    await must(users.gatedout.client.from('friendships').delete().eq('id', block.id));
    expect([await canJoin('owner', room), await canJoin('gatedout', room)]).toEqual([true, true]);
  });

  it('shows and takes voice presence only from users with access to the voice channel', async () => {
    const refused = await Promise.all([joinPresence('outsider', rooms.voice), joinPresence('gatedout', rooms.gated), joinPresence('member', rooms.text)]);
    for (const r of refused) expect(r.status).toMatch(/Unauthorized/);
    const member = await joinPresence('member', rooms.voice);
    const owner = await joinPresence('owner', rooms.voice);
    expect([member.status, owner.status]).toEqual(['SUBSCRIBED', 'SUBSCRIBED']);
    expect(await member.channel.track({ userId: users.member.id, name: 'member' })).toBe('ok');
    const until = Date.now() + 10_000;
    while (!owner.channel.presenceState()[users.member.id] && Date.now() < until) await new Promise((r) => setTimeout(r, 25));
    expect(owner.channel.presenceState()[users.member.id]?.[0]).toMatchObject({ userId: users.member.id });
  });
});
