// A member's device for suites that run the channel layer end to end: its own Backend session, the real wasm
// engine, local stores and runtime state. Suites mock '@mls-wasm/mls-engine.mjs' with `wasmModule` first.
import { existsSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import type { SupabaseClient } from '@supabase/supabase-js';
import { createChannelMls } from '../../client/crypto/channelMls';
import { MlsEngineClient } from '../../client/crypto/mlsEngineClient';
import { LocalPacketStore } from '../../client/crypto/localPacketStore';
import { LocalGroupStore } from '../../client/crypto/localGroupStore';
import { createMemorySecureStorage } from '../../client/crypto/memorySecureStorage.testing';
import { repoRoot } from './harness';

export const wasmDir = join(repoRoot, 'build/mls-wasm');
export const wasmModule = join(wasmDir, 'mls-engine.mjs');
export const wasmBuilt = existsSync(join(wasmDir, 'mls-engine.wasm'));

export function mlsDevice(userId: string, client: SupabaseClient, devicePk: number) {
  const logs: string[] = [];
  const packets = new LocalPacketStore({ secureStorage: createMemorySecureStorage() });
  const engine = new MlsEngineClient(async () => readFileSync(join(wasmDir, 'mls-engine.wasm')));
  const mls = createChannelMls({
    backend: () => client,
    engine: () => engine,
    ensureLocalMlsClient: async () => ({ devicePk }),
    packetStore: () => packets,
    groupStore: (id) => new LocalGroupStore(id),
    log: (text) => void logs.push(text),
  });
  return { userId, client, mls, packets, logs };
}

export type MlsDevice = ReturnType<typeof mlsDevice>;
