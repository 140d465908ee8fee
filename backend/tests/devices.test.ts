// Devices and key packages: what each user can read and change, and the device procedures.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { SupabaseClient } from '@supabase/supabase-js';
import { startBackend, type Backend } from './harness';

let backend: Backend;
let alice: SupabaseClient;
let bob: SupabaseClient;
let aliceId: string;
let bobId: string;

async function signedIn(email: string, username: string) {
  const { client: c, id } = await backend.signedInUser(email, 'Pass-word-123!', { username, display_name: username });
  return { c, id };
}

/** Registers a device the way the client does; answers its id. */
async function register(c: SupabaseClient, userId: string, deviceId: string): Promise<number> {
  const { data, error } = await c
    .from('user_devices')
    .insert({
      user_id: userId,
      device_id: deviceId,
      label: 'Chrome on Linux',
      device_role: 'secondary',
      storage_scope: 'browser_session',
      last_user_agent: 'test agent',
      last_seen_at: new Date().toISOString(),
      is_active: true,
    })
    .select('id')
    .single();
  if (error) throw error;
  return data.id as number;
}

async function publish(c: SupabaseClient, deviceId: number, identity: string, keyPackage = 'a2V5') {
  return c.from('mls_key_packages').insert({
    user_device_id: deviceId,
    cipher_suite: 'MLS_128_DHKEMX25519_AES128GCM_SHA256_Ed25519',
    credential_identity: identity,
    key_package: keyPackage,
  });
}

async function row(id: number) {
  const { data, error } = await backend.client({ serviceRole: true }).from('user_devices').select('*').eq('id', id).maybeSingle();
  if (error) throw error;
  return data;
}

beforeAll(async () => {
  backend = await startBackend();
  ({ c: alice, id: aliceId } = await signedIn('alice-dev@example.com', 'alice_dev'));
  ({ c: bob, id: bobId } = await signedIn('bob-dev@example.com', 'bob_dev'));
});
afterAll(async () => {
  await backend?.stop();
});

describe('user_devices', () => {
  it('lets a user register and refresh only their own devices, never touching the revocation marks', async () => {
    const id = await register(alice, aliceId, 'web-a1');
    // Someone else's user id, an inactive row, or revocation marks: refused.
    await expect(register(alice, bobId, 'web-x')).rejects.toMatchObject({ code: '42501' });
    const inactive = await alice.from('user_devices').insert({ user_id: aliceId, device_id: 'web-a2', is_active: false });
    expect(inactive.error?.code).toBe('42501');
    const marked = await alice.from('user_devices').insert({ user_id: aliceId, device_id: 'web-a3', revoked_at: new Date().toISOString() });
    expect(marked.error?.code).toBe('42501');

    const refresh = await alice.from('user_devices').update({ label: 'Firefox on Linux', last_seen_at: new Date().toISOString(), is_active: true }).eq('id', id);
    expect(refresh.error).toBeNull();
    expect(await row(id)).toMatchObject({ label: 'Firefox on Linux', is_active: true });
    for (const change of [{ revoked_at: null }, { blacklisted_at: null }, { user_id: bobId }, { device_id: 'web-other' }]) {
      const { error } = await alice.from('user_devices').update(change).eq('id', id);
      expect(error?.code, JSON.stringify(change)).toBe('42501');
    }
    // A device cannot deactivate itself either: only the procedures set the marks.
    expect((await alice.from('user_devices').update({ is_active: false }).eq('id', id)).error?.code).toBe('42501');
    // Bob cannot change Alice's row (it matches nothing for him).
    const { data: touched } = await bob.from('user_devices').update({ label: 'mine' }).eq('id', id).select('id');
    expect(touched ?? []).toEqual([]);
    expect(await row(id)).toMatchObject({ label: 'Firefox on Linux' });
  });

  it('hides devices from other users, who see only the key columns of active devices in active_user_devices', async () => {
    const id = await register(alice, aliceId, 'web-visible');
    expect((await bob.from('user_devices').select('id').eq('id', id)).data).toEqual([]);
    const { data, error } = await bob.from('active_user_devices').select('*').eq('user_id', aliceId).eq('id', id);
    expect(error).toBeNull();
    expect(data).toEqual([{ id, user_id: aliceId, is_active: true, revoked_at: null, blacklisted_at: null, created_at: expect.any(String) }]);

    expect((await alice.rpc('revoke_my_device', { p_user_device_id: id })).error).toBeNull();
    expect((await bob.from('active_user_devices').select('id').eq('id', id)).data).toEqual([]);
    // The owner still sees the revoked row (the device's access check reads it).
    const own = await alice.from('user_devices').select('is_active, revoked_at').eq('user_id', aliceId).eq('device_id', 'web-visible').maybeSingle();
    expect(own.data?.is_active).toBe(false);
    expect(own.data?.revoked_at).not.toBeNull();
  });
});

describe('device procedures', () => {
  it('revoke, blacklist and reactivate set the marks; a revoked device cannot re-activate itself', async () => {
    const id = await register(alice, aliceId, 'web-cycle');
    expect((await alice.rpc('revoke_my_device', { p_user_device_id: id })).error).toBeNull();
    expect(await row(id)).toMatchObject({ is_active: false, blacklisted_at: null });
    expect((await row(id))!.revoked_at).not.toBeNull();
    // Registration's refresh of a revoked row changes nothing.
    const { data: refreshed } = await alice.from('user_devices').update({ is_active: true }).eq('id', id).select('id');
    expect(refreshed ?? []).toEqual([]);
    expect(await row(id)).toMatchObject({ is_active: false });
    // Nor can it register the same device identifier again.
    await expect(register(alice, aliceId, 'web-cycle')).rejects.toMatchObject({ code: '23505' });

    expect((await alice.rpc('blacklist_my_device', { p_user_device_id: id })).error).toBeNull();
    expect((await row(id))!.blacklisted_at).not.toBeNull();

    expect((await alice.rpc('reactivate_my_device', { p_user_device_id: id })).error).toBeNull();
    expect(await row(id)).toMatchObject({ is_active: true, revoked_at: null, blacklisted_at: null, hidden_at: null });

    // Blacklisting an active device also deactivates it.
    expect((await alice.rpc('blacklist_my_device', { p_user_device_id: id })).error).toBeNull();
    expect(await row(id)).toMatchObject({ is_active: false, revoked_at: null });
  });

  it("refuses other users' devices and unknown ids, and deletes only devices that are no longer active", async () => {
    const id = await register(alice, aliceId, 'web-target');
    for (const name of ['revoke_my_device', 'blacklist_my_device', 'reactivate_my_device', 'delete_my_revoked_device']) {
      const { error } = await bob.rpc(name, { p_user_device_id: id });
      expect(error?.message, name).toBe('Device not found.');
    }
    expect((await alice.rpc('revoke_my_device', { p_user_device_id: 987654 })).error?.message).toBe('Device not found.');
    expect(await row(id)).toMatchObject({ is_active: true, revoked_at: null });

    await publish(alice, id, `${aliceId}:web-target`);
    const active = await alice.rpc('delete_my_revoked_device', { p_user_device_id: id });
    expect(active.error?.message).toBe('Only revoked devices can be deleted.');
    expect((await alice.rpc('revoke_my_device', { p_user_device_id: id })).error).toBeNull();
    expect((await alice.rpc('delete_my_revoked_device', { p_user_device_id: id })).error).toBeNull();
    expect(await row(id)).toBeNull();
    const { data: left } = await backend.client({ serviceRole: true }).from('mls_key_packages').select('id').eq('user_device_id', id);
    expect(left).toEqual([]);
  });

  it("get_my_devices lists only the caller's devices with their unconsumed key packages", async () => {
    const id = await register(bob, bobId, 'web-bob-list');
    expect((await publish(bob, id, `${bobId}:web-bob-list`)).error).toBeNull();
    expect((await publish(bob, id, `${bobId}:web-bob-list`)).error).toBeNull();
    const { data: first } = await bob.from('mls_key_packages').select('id').eq('user_device_id', id).order('id').limit(1).single();
    expect((await bob.from('mls_key_packages').update({ is_consumed: true }).eq('id', first!.id)).error).toBeNull();

    const { data, error } = await bob.rpc('get_my_devices');
    expect(error).toBeNull();
    expect(data).toEqual([
      expect.objectContaining({
        id,
        device_id: 'web-bob-list',
        label: 'Chrome on Linux',
        device_role: 'secondary',
        storage_scope: 'browser_session',
        is_active: true,
        available_key_packages: 1,
        active_group_memberships: 0,
      }),
    ]);
    const aliceList = (await alice.rpc('get_my_devices')).data as Array<{ id: number }>;
    expect(aliceList.some((d) => d.id === id)).toBe(false);
  });
});

describe('mls_key_packages', () => {
  it('are published by the owner of an active device, read by others while unconsumed, changed by nobody else', async () => {
    const id = await register(alice, aliceId, 'web-kp');
    const identity = `${aliceId}:web-kp`;
    // Bob cannot publish for Alice's device; Alice cannot publish under another identity.
    expect((await publish(bob, id, identity)).error?.code).toBe('42501');
    expect((await publish(alice, id, `${bobId}:web-kp`)).error?.code).toBe('42501');
    expect((await publish(alice, id, identity, 'Zmlyc3Q=')).error).toBeNull();
    expect((await publish(alice, id, identity, 'c2Vjb25k')).error).toBeNull();

    const { data: seen } = await bob.from('mls_key_packages').select('id, key_package, credential_identity').eq('user_device_id', id).order('id');
    expect(seen?.map((k) => k.key_package)).toEqual(['Zmlyc3Q=', 'c2Vjb25k']);

    // Bob can neither consume nor rewrite them.
    const { data: bobUpdate } = await bob.from('mls_key_packages').update({ is_consumed: true }).eq('user_device_id', id).select('id');
    expect(bobUpdate ?? []).toEqual([]);
    expect((await bob.from('mls_key_packages').update({ key_package: 'eA==' }).eq('user_device_id', id)).error?.code).toBe('42501');
    const { data: bobDelete } = await bob.from('mls_key_packages').delete().eq('user_device_id', id).select('id');
    expect(bobDelete ?? []).toEqual([]);

    // The owner marks one consumed (and cannot undo it): others stop seeing it, the owner still does.
    expect((await alice.from('mls_key_packages').update({ is_consumed: true }).eq('id', seen![0].id)).error).toBeNull();
    expect((await alice.from('mls_key_packages').update({ is_consumed: false }).eq('id', seen![0].id)).error?.code).toBe('42501');
    expect((await bob.from('mls_key_packages').select('id').eq('user_device_id', id)).data).toEqual([{ id: seen![1].id }]);
    expect((await alice.from('mls_key_packages').select('id').eq('user_device_id', id)).data).toHaveLength(2);

    // A revoked device publishes nothing and its packages are no longer offered to others.
    expect((await alice.rpc('revoke_my_device', { p_user_device_id: id })).error).toBeNull();
    expect((await publish(alice, id, identity)).error?.code).toBe('42501');
    expect((await bob.from('mls_key_packages').select('id').eq('user_device_id', id)).data).toEqual([]);
  });
});
