// A device of a user for the direct-message suites: its own engine instance (the real wasm module), its own
// local stores, a registered user_devices row and a published key package. Suites mock
// '@mls-wasm/mls-engine.mjs' with `wasmModule` from ./mlsDevices first.
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import type { SupabaseClient } from '@supabase/supabase-js';
import { createDirectMls } from '../../client/crypto/directMls';
import { LocalGroupStore } from '../../client/crypto/localGroupStore';
import { LocalMessageStore } from '../../client/crypto/localMessageStore';
import { MlsEngineClient } from '../../client/crypto/mlsEngineClient';
import { wasmDir } from './mlsDevices';

export async function dmDevice(userId: string, client: SupabaseClient, name: string) {
  const deviceId = `web-${name}-${crypto.randomUUID()}`;
  const registered = await client.from('user_devices').insert({ user_id: userId, device_id: deviceId, is_active: true }).select('id').single();
  if (registered.error) throw registered.error;
  const devicePk = Number(registered.data.id);
  const engine = new MlsEngineClient(async () => readFileSync(join(wasmDir, 'mls-engine.wasm')));
  const identity = `${userId}:${deviceId}`;
  const clientId = crypto.randomUUID();
  let created: Promise<unknown> | null = null;
  const logs: string[] = [];
  const storeKey = `${userId}#${name}`;

  async function ensurePublishedDmKeyPackage() {
    created ??= engine.createIdentity(userId, deviceId, clientId, identity);
    await created;
    const { data, error } = await client.from('mls_key_packages').select('id').eq('user_device_id', devicePk).eq('is_consumed', false).limit(1);
    if (error) throw error;
    if (!data?.length) {
      const kp = await engine.createKeyPackage({ clientId });
      const inserted = await client.from('mls_key_packages').insert({
        user_device_id: devicePk,
        cipher_suite: kp.ciphersuite,
        credential_identity: kp.credentialIdentity,
        key_package: kp.keyPackage,
      });
      if (inserted.error) throw inserted.error;
    }
    return { clientId, devicePk, identity };
  }

  const messages = new LocalMessageStore(storeKey);
  const dm = createDirectMls({
    backend: () => client,
    engine: () => engine,
    ensurePublishedDmKeyPackage,
    saveClientState: async () => engine.exportClientState({ clientId }),
    groupStore: () => new LocalGroupStore(storeKey),
    messageStore: () => messages,
    log: (text, details) => void logs.push(details === undefined ? text : `${text} ${JSON.stringify(details)}`),
  });
  return { userId, client, name, devicePk, engine, identity, dm, messages, logs, publish: ensurePublishedDmKeyPackage };
}

export type DmDevice = Awaited<ReturnType<typeof dmDevice>>;
