// The device client against the local Backend (real client library, real PostgreSQL) and the real wasm
// engine, with the vault over in-memory secure storage: sharing one registration, forgetting failures,
// invalidating stale key packages once, and clearing.
import { existsSync, readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import { afterAll, beforeAll, beforeEach, describe, expect, it } from 'vitest';
import type { SupabaseClient } from '@supabase/supabase-js';
import { startBackend, type Backend } from '../../backend/tests/harness';
import { createSecureStorage } from '../runtime/secureStorage';
import { createMemorySecureStorage } from './memorySecureStorage.testing';
import { MlsEngineClient } from './mlsEngineClient';
import {
  clearAllLocalMlsRuntimeState,
  ensureLocalMlsClient,
  ensurePublishedDmKeyPackage,
  getLocalMlsDeviceAccessState,
  onChannelMlsRuntimeStateCleared,
  onLocalMlsDeviceClientForgotten,
  refreshLocalMlsDeviceRegistration,
  setLocalMlsDeviceDependencies,
} from './localMlsDevice';
import { dmMlsClientVaultNamespace, SecureVault } from './secureVault';

const root = fileURLToPath(new URL('../..', import.meta.url));
const wasmPath = `${root}build/mls-wasm/mls-engine.wasm`;
const backendBin = process.env.HALVANE_BACKEND_BIN ?? `${root}build/bin/halvane-backend`;
const missing = [wasmPath, backendBin].filter((path) => !existsSync(path));
if (missing.length) console.warn(`localMlsDevice: SKIPPED, not built: ${missing.join(', ')} (run scripts/build.sh)`);

describe.skipIf(missing.length > 0)('local MLS device client', () => {
  let backend: Backend;
  let user: SupabaseClient;
  let userId: string;
  let storage: ReturnType<typeof createMemorySecureStorage>;
  const engineBytes = async () => readFileSync(wasmPath);

  /** A new run of the client: fresh engine, nothing memoised; the stored vault entries stay. */
  function restart() {
    setLocalMlsDeviceDependencies({
      backend: async () => user,
      engine: (() => {
        const engine = new MlsEngineClient(engineBytes);
        return () => engine;
      })(),
      vault: (id) => new SecureVault(dmMlsClientVaultNamespace(id), storage),
    });
  }

  const vault = () => new SecureVault(dmMlsClientVaultNamespace(userId), storage);

  async function rows(table: 'user_devices' | 'mls_key_packages', column: string, value: string | number) {
    const { data, error } = await backend.client({ serviceRole: true }).from(table).select('*').eq(column, value).order('id');
    if (error) throw error;
    return data as Array<Record<string, unknown>>;
  }

  beforeAll(async () => {
    backend = await startBackend();
    await backend.createUser('device-client@example.com', 'Pass-word-123!', { username: 'device_client' });
    user = backend.client();
    const { data, error } = await user.auth.signInWithPassword({ email: 'device-client@example.com', password: 'Pass-word-123!' });
    if (error) throw error;
    userId = data.user!.id;
  });
  afterAll(async () => {
    setLocalMlsDeviceDependencies();
    await backend?.stop();
  });
  beforeEach(async () => {
    storage = createMemorySecureStorage();
    restart();
  });

  it('shares one registration and one identity among concurrent callers and publishes one key package', async () => {
    const [a, b, c] = await Promise.all([
      ensureLocalMlsClient(userId),
      ensurePublishedDmKeyPackage(userId),
      refreshLocalMlsDeviceRegistration(userId),
    ]);
    expect(b).toBe(a);
    expect(c).toBe(a);
    expect(a).toMatchObject({ userId, wasRestored: false, identity: `${userId}:${a.deviceId}` });
    expect(a.deviceId).toMatch(/^web-[0-9a-f-]{36}$/);
    expect(await rows('user_devices', 'device_id', a.deviceId)).toHaveLength(1);

    // A later call in the same run keeps this identity's own package.
    await ensurePublishedDmKeyPackage(userId);
    const packages = await rows('mls_key_packages', 'user_device_id', a.devicePk);
    expect(packages.map((p) => p.is_consumed)).toEqual([false]);
    expect(await vault().getString('client_state')).toBe(JSON.stringify(a.state));

    // The next run restores the identity and publishes nothing.
    restart();
    const restored = await ensurePublishedDmKeyPackage(userId);
    expect(restored).toMatchObject({ devicePk: a.devicePk, clientId: a.clientId, wasRestored: true });
    expect((await rows('mls_key_packages', 'user_device_id', a.devicePk)).map((p) => p.is_consumed)).toEqual([false]);
  });

  it('forgets a failed attempt, so the device works again once reactivated', async () => {
    const first = await ensureLocalMlsClient(userId);
    expect((await user.rpc('blacklist_my_device', { p_user_device_id: first.devicePk })).error).toBeNull();
    expect(await getLocalMlsDeviceAccessState(userId)).toBe('blacklisted');

    restart();
    await expect(ensureLocalMlsClient(userId)).rejects.toThrow('This device has been blacklisted.');
    expect((await user.rpc('reactivate_my_device', { p_user_device_id: first.devicePk })).error).toBeNull();
    const again = await ensureLocalMlsClient(userId);
    expect(again).toMatchObject({ devicePk: first.devicePk, wasRestored: true });
    expect(await getLocalMlsDeviceAccessState(userId)).toBe('active');

    expect((await user.rpc('revoke_my_device', { p_user_device_id: first.devicePk })).error).toBeNull();
    await expect(refreshLocalMlsDeviceRegistration(userId)).rejects.toThrow(/has been revoked\. Clear local app data/);
    expect(await getLocalMlsDeviceAccessState(userId)).toBe('revoked');
  });

  it('clears the device record, keeping the identifier only when asked, and tells the in-memory caches', async () => {
    const forgotten: Array<[string, string | null]> = [];
    const cleared: string[] = [];
    const stopForgotten = onLocalMlsDeviceClientForgotten((id, clientId) => forgotten.push([id, clientId]));
    const stopCleared = onChannelMlsRuntimeStateCleared((id) => void cleared.push(id));
    try {
      const device = await ensurePublishedDmKeyPackage(userId);
      await clearAllLocalMlsRuntimeState(userId, { preserveDeviceId: true });
      expect(forgotten).toEqual([[userId, device.clientId]]);
      expect(cleared).toEqual([userId]);
      expect(await vault().getString('device_id')).toBe(device.deviceId);
      for (const key of ['client_id', 'identity', 'client_state']) expect(await vault().getString(key)).toBeNull();

      // Same device row, new identity: its earlier packages are consumed, a fresh one is published.
      await ensurePublishedDmKeyPackage(userId);
      const renewed = await ensurePublishedDmKeyPackage(userId);
      expect(renewed).toMatchObject({ devicePk: device.devicePk, wasRestored: false });
      expect(renewed.clientId).not.toBe(device.clientId);
      expect((await rows('mls_key_packages', 'user_device_id', device.devicePk)).map((p) => p.is_consumed)).toEqual([true, false]);

      await clearAllLocalMlsRuntimeState(userId);
      expect(await vault().getString('device_id')).toBeNull();
      expect(await getLocalMlsDeviceAccessState(userId)).toBe('none');
      const next = await ensureLocalMlsClient(userId);
      expect(next.devicePk).not.toBe(device.devicePk);
    } finally {
      stopForgotten();
      stopCleared();
    }
  });

  it('starts a fresh registered identity when the stored one can no longer be opened', async () => {
    const lost = await ensurePublishedDmKeyPackage(userId);
    // The platform's sealing key is gone: the same stored entries, a new key.
    const newKey = crypto.subtle.generateKey({ name: 'AES-GCM', length: 256 }, false, ['encrypt', 'decrypt']) as Promise<CryptoKey>;
    const backing = storage.backing;
    storage = Object.assign(
      createSecureStorage({
        backing: { read: (k) => backing.get(k) ?? null, write: (k, v) => void backing.set(k, v), remove: (k) => void backing.delete(k) },
        getKey: () => newKey,
      }),
      { backing },
    );
    restart();
    await expect(vault().getString('client_id')).rejects.toThrow();

    const fresh = await ensurePublishedDmKeyPackage(userId);
    expect(fresh).toMatchObject({ wasRestored: false });
    expect(fresh.devicePk).not.toBe(lost.devicePk);
    expect(fresh.clientId).not.toBe(lost.clientId);
    expect(await rows('mls_key_packages', 'user_device_id', fresh.devicePk)).toHaveLength(1);
    // The next run restores the new identity.
    restart();
    expect(await ensureLocalMlsClient(userId)).toMatchObject({ devicePk: fresh.devicePk, clientId: fresh.clientId, wasRestored: true });
  });
});
