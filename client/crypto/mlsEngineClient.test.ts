// The client wrapper over the real WebAssembly engine (build/mls-wasm, built by scripts/build.sh).
import { existsSync, readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import { describe, expect, it } from 'vitest';

import { MlsEngineClient, MlsEngineMissingOperationError, MLS_CIPHERSUITE } from './mlsEngineClient';
import { instantiateMlsEngine } from './mlsEngineModule';

const wasmPath = fileURLToPath(new URL('../../build/mls-wasm/mls-engine.wasm', import.meta.url));
const built = existsSync(wasmPath);
const title = built
  ? 'MlsEngineClient over the wasm engine'
  : `MlsEngineClient over the wasm engine: SKIPPED, module not built (${wasmPath}; run scripts/build.sh)`;
if (!built) console.warn(title);

const moduleBytes = async () => readFileSync(wasmPath);
const engine = () => new MlsEngineClient(moduleBytes);
const groupId = '4b0a7e5c-9d7e-4c55-8f0e-2f1f3c1f2a10';

describe.skipIf(!built)(title, () => {
  it('reports its build information', async () => {
    expect(await engine().getBuildInfo()).toMatchObject({
      version: '0.1.0',
      ciphersuite: MLS_CIPHERSUITE,
      runtime: 'wasm32/browser-or-node-with-js-apis',
    });
  });

  it('runs a conversation across a state export and re-import, adds a member and agrees on secrets', async () => {
    const alicePage = engine();
    const alice = await alicePage.createIdentity('user-a', 'device-a');
    expect(alice.clientId).toMatch(/^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
    expect(alice).toMatchObject({ identity: 'user-a:device-a', ciphersuite: MLS_CIPHERSUITE, signatureKeyLength: 32 });

    const bobPage = engine();
    const bob = await bobPage.createIdentity('user-b', 'device-b', 'bob-1');
    const bobKp = await bobPage.createKeyPackage({ clientId: bob.clientId });
    expect(bobKp).toMatchObject({ clientId: 'bob-1', credentialIdentity: 'user-b:device-b', expiresAt: null });

    const created = await alicePage.createGroup({
      clientId: alice.clientId,
      groupId,
      memberKeyPackages: [bobKp.keyPackage],
    });
    expect(created.group).toMatchObject({ epoch: 1, memberIdentities: ['user-a:device-a', 'user-b:device-b'] });
    expect(created.welcome).toMatchObject({ groupId, inviterIdentity: 'user-a:device-a' });
    const joined = await bobPage.joinFromWelcome({
      clientId: bob.clientId,
      welcome: created.welcome!.welcome,
      ratchetTree: created.welcome!.ratchetTree,
    });
    expect(joined).toMatchObject({ clientId: 'bob-1', groupId, epoch: 1, memberIdentities: created.group.memberIdentities });

    const send = async (from: MlsEngineClient, fromId: string, to: MlsEngineClient, toId: string, text: string) => {
      const sent = await from.createApplicationMessage({ clientId: fromId, groupId, plaintext: text, authenticatedData: 'ad' });
      expect(sent).toMatchObject({ groupId, authenticatedData: 'ad' });
      const got = await to.processIncomingMessage({ clientId: toId, groupId, message: sent.message });
      return got;
    };
    expect(await send(alicePage, alice.clientId, bobPage, bob.clientId, 'hello bob ✓')).toEqual({
      groupId,
      epoch: 1,
      senderIdentity: 'user-a:device-a',
      contentType: 'application',
      plaintext: 'hello bob ✓',
      commit: null,
      welcome: null,
    });
    expect((await send(bobPage, bob.clientId, alicePage, alice.clientId, 'hi alice')).plaintext).toBe('hi alice');

    // Bob's page reloads: a fresh engine instance restores the exported state under a new id.
    const clientState = await bobPage.exportClientState({ clientId: bob.clientId });
    const groupState = await bobPage.exportGroupState({ clientId: bob.clientId, groupId });
    expect(groupState.memberIdentities).toEqual(['user-a:device-a', 'user-b:device-b']);
    const reloaded = engine();
    const bobAgain = await reloaded.importClientState({ clientId: 'bob-2', state: clientState });
    expect(bobAgain).toMatchObject({ clientId: 'bob-2', identity: 'user-b:device-b', userId: 'user-b' });
    expect(await reloaded.importGroupState({ clientId: 'bob-2', state: groupState })).toMatchObject({ epoch: 1 });
    expect((await send(alicePage, alice.clientId, reloaded, 'bob-2', 'still there?')).plaintext).toBe('still there?');
    expect((await send(reloaded, 'bob-2', alicePage, alice.clientId, 'yes')).senderIdentity).toBe('user-b:device-b');

    // Carol is added by a commit that Bob processes; all three derive the same exporter secret.
    const carolPage = engine();
    const carol = await carolPage.createIdentity('user-c', 'device-c', 'carol');
    const carolKp = await carolPage.createKeyPackage({ clientId: 'carol', lifetimeSeconds: 3600 });
    const added = await alicePage.addMembers({ clientId: alice.clientId, groupId, memberKeyPackages: [carolKp.keyPackage] });
    expect(added.group).toMatchObject({ epoch: 2 });
    expect(added.group.memberIdentities).toContain('user-c:device-c');
    const commit = await reloaded.processIncomingMessage({ clientId: 'bob-2', groupId, message: added.commitMessage });
    expect(commit).toMatchObject({ epoch: 2, contentType: 'commit', commit: 'merged', plaintext: null });
    await carolPage.joinFromWelcome({ clientId: carol.clientId, welcome: added.welcome!.welcome, ratchetTree: added.welcome!.ratchetTree });

    const secretRequest = { groupId, label: 'voice', context: 'call-1', length: 32 };
    const secrets = await Promise.all([
      alicePage.exportGroupSecret({ clientId: alice.clientId, ...secretRequest }),
      reloaded.exportGroupSecret({ clientId: 'bob-2', ...secretRequest }),
      carolPage.exportGroupSecret({ clientId: 'carol', ...secretRequest }),
    ]);
    expect(atob(secrets[0].secret)).toHaveLength(32);
    expect(secrets[1].secret).toBe(secrets[0].secret);
    expect(secrets[2].secret).toBe(secrets[0].secret);
    expect((await send(carolPage, 'carol', reloaded, 'bob-2', 'hi all')).plaintext).toBe('hi all');
  });

  it("passes the engine's error texts through", async () => {
    const page = engine();
    await expect(page.createKeyPackage({ clientId: 'nobody' })).rejects.toThrow('unknown MLS client: nobody');
    await page.createIdentity('user-x', 'device-x', 'x');
    await page.createIdentity('user-y', 'device-y', 'y');
    await page.createIdentity('user-z', 'device-z', 'z');
    const alone = await page.createGroup({ clientId: 'y', groupId, memberKeyPackages: [] });
    expect(alone).toMatchObject({ group: { epoch: 0, memberIdentities: ['user-y:device-y'] }, welcome: null });
    const kp = await page.createKeyPackage({ clientId: 'z' });
    const { welcome } = await page.createGroup({ clientId: 'y', groupId: 'g2', memberKeyPackages: [kp.keyPackage] });
    // x holds no key package that the Welcome addresses.
    await expect(page.joinFromWelcome({ clientId: 'x', welcome: welcome!.welcome, ratchetTree: welcome!.ratchetTree }))
      .rejects.toThrow(/^staging welcome failed: .*NoMatchingKeyPackage/);
  });

  it('names a missing operation in its error', async () => {
    const module = await instantiateMlsEngine(readFileSync(wasmPath));
    expect(() => module.call('rotate_everything', '{}')).toThrow(MlsEngineMissingOperationError);
    expect(() => module.call('rotate_everything', '{}')).toThrow(/rotate_everything/);
  });

  it('loads once for concurrent calls and retries after a failed load', async () => {
    let loads = 0;
    const page = new MlsEngineClient(async () => {
      loads += 1;
      if (loads === 1) throw new Error('network down');
      return readFileSync(wasmPath);
    });
    await expect(page.getBuildInfo()).rejects.toThrow('MLS engine package failed to load: network down');
    const infos = await Promise.all([page.getBuildInfo(), page.getBuildInfo(), page.getBuildInfo()]);
    expect(infos.map((i) => i.version)).toEqual(['0.1.0', '0.1.0', '0.1.0']);
    expect(loads).toBe(2);
  });
});
