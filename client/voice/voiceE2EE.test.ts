// The room key from the real WebAssembly engine (build/mls-wasm): members agree, the fallback applies only
// when the engine lacks the exporter.
import { existsSync, readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import { describe, expect, it } from 'vitest';

import { MlsEngineClient, MlsEngineError, MlsEngineMissingOperationError } from '../crypto/mlsEngineClient';
import { deriveVoiceSFrameKey } from './voiceE2EE';

const wasmPath = fileURLToPath(new URL('../../build/mls-wasm/mls-engine.wasm', import.meta.url));
const built = existsSync(wasmPath);
const title = built ? 'voice room key' : `voice room key: SKIPPED, engine not built (${wasmPath})`;
const engine = () => new MlsEngineClient(async () => readFileSync(wasmPath));

async function twoMemberGroup(groupId: string) {
  const alice = engine();
  const bob = engine();
  await alice.createIdentity('user-a', 'device-a', 'alice');
  await bob.createIdentity('user-b', 'device-b', 'bob');
  const kp = await bob.createKeyPackage({ clientId: 'bob' });
  const created = await alice.createGroup({ clientId: 'alice', groupId, memberKeyPackages: [kp.keyPackage] });
  await bob.joinFromWelcome({ clientId: 'bob', welcome: created.welcome!.welcome, ratchetTree: created.welcome!.ratchetTree });
  return { alice, bob };
}

/** An engine built without the exporter: the operation is reported missing. */
const withoutExporter = (inner: MlsEngineClient, error: Error) => ({
  exportGroupSecret: () => Promise.reject(error),
  exportGroupState: inner.exportGroupState.bind(inner),
});

describe.skipIf(!built)(title, () => {
  it('gives every member of the group the same 32-byte exporter key, and another group another key', async () => {
    const groupId = '0b5e8a5e-64c1-4f4e-9a55-0d7c1f3b9e01';
    const { alice, bob } = await twoMemberGroup(groupId);
    const [a, b] = await Promise.all([deriveVoiceSFrameKey('alice', groupId, alice), deriveVoiceSFrameKey('bob', groupId, bob)]);
    expect(a).toHaveLength(32);
    expect(b).toEqual(a);
    const other = await twoMemberGroup('0b5e8a5e-64c1-4f4e-9a55-0d7c1f3b9e02');
    expect(await deriveVoiceSFrameKey('alice', '0b5e8a5e-64c1-4f4e-9a55-0d7c1f3b9e02', other.alice)).not.toEqual(a);
  });

  it('falls back to a stable digest only when the exporter is missing, and raises other failures', async () => {
    const groupId = '0b5e8a5e-64c1-4f4e-9a55-0d7c1f3b9e03';
    const { alice } = await twoMemberGroup(groupId);
    const missing = withoutExporter(alice, new MlsEngineMissingOperationError('export_group_secret'));
    const first = await deriveVoiceSFrameKey('alice', groupId, missing);
    expect(first).toHaveLength(32);
    expect(await deriveVoiceSFrameKey('alice', groupId, missing)).toEqual(first);
    expect(first).not.toEqual(await deriveVoiceSFrameKey('alice', groupId, alice));

    const broken = withoutExporter(alice, new MlsEngineError('unknown MLS group: x'));
    await expect(deriveVoiceSFrameKey('alice', groupId, broken)).rejects.toThrow('unknown MLS group: x');
  });
});
