import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { SupabaseClient } from '@supabase/supabase-js';
import { startBackend, type Backend } from './harness';

let backend: Backend;
let alice: SupabaseClient;
let bob: SupabaseClient;
let carol: SupabaseClient;
const ids: Record<string, string> = {};

async function signedIn(name: string) {
  const { client: c, id } = await backend.signedInUser(`${name}@example.com`, 'Pass-word-123!', { username: name, display_name: name });
  ids[name] = id;
  return c;
}

let code = 0;
async function createServer(client: SupabaseClient, fields: Record<string, unknown>) {
  code += 1;
  const row = {
    display_name: `Server ${code}`,
    handle: `server_${code}`,
    invite_code: `Code${String(code).padStart(4, '2')}`,
    ...fields,
  };
  const { data, error } = await client.from('servers').insert(row).select().single();
  if (error) throw error;
  return data as Record<string, any>;
}

beforeAll(async () => {
  backend = await startBackend();
  [alice, bob, carol] = await Promise.all([signedIn('alice'), signedIn('bob'), signedIn('carol')]);
});

afterAll(async () => {
  for (const c of [alice, bob, carol]) c?.realtime.disconnect();
  await backend?.stop();
});

describe('servers', () => {
  it('makes the creator its owner and no one else', async () => {
    const s = await createServer(alice, { server_type: 'ruby', billing_status: 'active', visibility: 'private', require_approval: true });
    expect(s.owner_id).toBe(ids.alice);
    expect(s.billing_status).toBe('pending');
    expect(s.require_approval).toBe(false);
    // The wizard's own owner upsert meets the trigger's row.
    const own = await alice.from('server_members').upsert(
      { server_id: s.id, user_id: ids.alice, role: 'owner' },
      { onConflict: 'server_id,user_id', ignoreDuplicates: true },
    );
    expect(own.error).toBeNull();
    const mine = await alice.rpc('get_my_servers');
    expect(mine.data.map((r: any) => [r.id, r.my_role])).toEqual([[s.id, 'owner']]);

    // Bob can neither take over the server nor name someone else as owner of a new one.
    const pub = await createServer(alice, {});
    for (const role of ['owner', 'admin']) {
      const r = await bob.from('server_members').upsert(
        { server_id: pub.id, user_id: ids.bob, role },
        { onConflict: 'server_id,user_id', ignoreDuplicates: true },
      );
      expect(r.error?.code).toBe('42501');
    }
    const taken = await bob.from('servers').insert({ display_name: 'Copy', handle: pub.handle }).select();
    expect(taken.error?.message).toBe('That handle is already taken.');
    // A private server's handle is taken too, though Bob cannot see the server; the check answers only yes or no.
    const hidden = await createServer(alice, { visibility: 'private' });
    expect((await bob.from('servers').select('id').eq('id', hidden.id)).data).toEqual([]);
    const takenPrivately = await bob.from('servers').insert({ display_name: 'Copy', handle: hidden.handle }).select();
    expect(takenPrivately.error?.message).toBe('That handle is already taken.');
    expect((await bob.rpc('server_handle_taken', { p_handle: hidden.handle })).data).toBe(true);
    expect((await bob.rpc('server_handle_taken', { p_handle: 'nobody_has_this' })).data).toBe(false);
    const forged = await bob.from('servers').insert({ display_name: 'x', owner_id: ids.alice }).select();
    expect(forged.error).not.toBeNull();
    const upd = await bob.from('servers').update({ display_name: 'Taken' }).eq('id', pub.id).select();
    expect(upd.data).toEqual([]);
  });

  it('hides private servers from plain selects and direct joins, and finds them by code', async () => {
    const priv = await createServer(alice, { visibility: 'private', display_name: 'Hidden Place' });
    const listed = await bob.from('servers').select('id').eq('id', priv.id);
    expect(listed.data).toEqual([]);
    const direct = await bob.from('server_members').upsert(
      { server_id: priv.id, user_id: ids.bob, role: 'member' },
      { onConflict: 'server_id,user_id', ignoreDuplicates: true },
    );
    expect(direct.error?.code).toBe('42501');
    const bad = await bob.rpc('join_server_by_invite', { p_invite_code: 'Zzzzzzzz' });
    expect(bad.error?.message).toBe('This invite link is invalid or expired.');

    // Signed out the preview shows the server but no membership.
    const anon = await backend.client().rpc('get_server_invite_preview', { p_invite_code: priv.invite_code });
    expect(anon.data).toMatchObject([{ id: priv.id, display_name: 'Hidden Place', member_count: 1, already_member: false }]);
    const joined = await bob.rpc('join_server_by_invite', { p_invite_code: priv.invite_code });
    expect(joined.data).toMatchObject([{ id: priv.id, already_member: true, pending_join_request: false, member_count: 2 }]);
    expect((await bob.from('servers').select('id').eq('id', priv.id)).data).toEqual([{ id: priv.id }]);
    const counts = await carol.rpc('get_server_member_counts', { p_server_ids: [priv.id] });
    expect(counts.data).toEqual([]);
  });

  it('lets direct joins into open public servers only', async () => {
    const open = await createServer(alice, {});
    const approval = await createServer(alice, { require_approval: true });
    const join = (server_id: number) =>
      carol.from('server_members').upsert(
        { server_id, user_id: ids.carol, role: 'member' },
        { onConflict: 'server_id,user_id', ignoreDuplicates: true },
      );
    expect((await join(open.id)).error).toBeNull();
    expect((await join(approval.id)).error?.code).toBe('42501');
    expect((await carol.rpc('handle_server_join_key_access', { p_server_id: open.id, p_new_user_id: ids.carol })).error).toBeNull();
    const counts = await bob.rpc('get_server_member_counts', { p_server_ids: [open.id, approval.id] });
    expect(new Map(counts.data.map((r: any) => [r.server_id, r.member_count]))).toEqual(new Map([[open.id, 2], [approval.id, 1]]));
  });

  it('files join requests the team sees, strangers do not, and approval makes a member', async () => {
    const s = await createServer(alice, { require_approval: true });
    const first = await bob.rpc('join_server_by_invite', { p_invite_code: s.invite_code });
    expect(first.data).toMatchObject([{ already_member: false, pending_join_request: true, join_request_status: 'pending' }]);
    expect((await bob.rpc('cancel_server_join_request', { p_server_id: s.id })).error).toBeNull();
    const mine = await bob.from('server_join_requests').select('server_id').eq('user_id', ids.bob).eq('status', 'pending').in('server_id', [s.id]);
    expect(mine.data).toEqual([]);
    await bob.rpc('join_server_by_invite', { p_invite_code: s.invite_code });

    const seenByOwner = await alice.from('server_join_requests').select('id, user_id, status').eq('server_id', s.id).eq('status', 'pending');
    expect(seenByOwner.data).toMatchObject([{ user_id: ids.bob, status: 'pending' }]);
    const seenByStranger = await carol.from('server_join_requests').select('id').eq('server_id', s.id);
    expect(seenByStranger.data).toEqual([]);
    // Admins see them too (roles are assigned by the server team; here through the service role).
    const service = backend.client({ serviceRole: true });
    expect((await service.from('server_members').insert({ server_id: s.id, user_id: ids.carol, role: 'admin' })).error).toBeNull();
    expect((await carol.from('server_join_requests').select('user_id').eq('server_id', s.id).eq('status', 'pending')).data).toEqual([{ user_id: ids.bob }]);
    expect((await service.from('server_members').delete().eq('server_id', s.id).eq('user_id', ids.carol)).error).toBeNull();
    const strangerReview = await carol.rpc('review_server_join_request', { p_request_id: seenByOwner.data![0].id, p_approve: true });
    expect(strangerReview.error).not.toBeNull();

    expect((await alice.rpc('review_server_join_request', { p_request_id: seenByOwner.data![0].id, p_approve: true })).error).toBeNull();
    const after = await bob.rpc('get_server_invite_preview', { p_invite_code: s.invite_code });
    expect(after.data).toMatchObject([{ already_member: true, pending_join_request: false, join_request_status: 'approved' }]);
  });

  it('sends server updates to members and not to strangers of a private server', async () => {
    const priv = await createServer(alice, { visibility: 'private' });
    await bob.rpc('join_server_by_invite', { p_invite_code: priv.invite_code });
    const got: Record<string, Array<Record<string, unknown>>> = { bob: [], carol: [] };
    const subscribe = (who: 'bob' | 'carol', c: SupabaseClient) =>
      new Promise<void>((resolve, reject) =>
        c
          .channel(`server_updates_${who}`)
          .on('postgres_changes' as never, { event: 'UPDATE', schema: 'public', table: 'servers' } as never, (p: { new: Record<string, unknown> }) => got[who].push(p.new))
          .subscribe((status, err) => (status === 'SUBSCRIBED' ? resolve() : status !== 'CLOSED' && reject(err ?? new Error(status)))),
      );
    await Promise.all([subscribe('bob', bob), subscribe('carol', carol)]);
    expect((await alice.from('servers').update({ description: 'renamed' }).eq('id', priv.id)).error).toBeNull();
    const pub = await createServer(alice, {});
    expect((await alice.from('servers').update({ description: 'open' }).eq('id', pub.id)).error).toBeNull();
    const deadline = Date.now() + 10_000;
    while ((got.carol.length < 1 || got.bob.length < 2) && Date.now() < deadline) await new Promise((r) => setTimeout(r, 50));
    expect(got.bob.map((r) => [r.id, r.description])).toEqual([[priv.id, 'renamed'], [pub.id, 'open']]);
    expect(got.carol.map((r) => r.id)).toEqual([pub.id]);
  });

  it('refuses the last owner leaving and lets members leave', async () => {
    const s = await createServer(alice, {});
    await bob.rpc('join_server_by_invite', { p_invite_code: s.invite_code });
    const refused = await alice.rpc('leave_server', { p_server_id: s.id });
    expect(refused.error?.message).toBe('Transfer ownership before leaving this server.');
    expect((await bob.rpc('leave_server', { p_server_id: s.id })).error).toBeNull();
    const left = await bob.rpc('get_my_servers');
    expect(left.data.some((r: any) => r.id === s.id)).toBe(false);
  });
});
