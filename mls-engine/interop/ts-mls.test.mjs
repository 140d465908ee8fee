// Interop with ts-mls, an independent RFC 9420 implementation. Our WebAssembly engine, driven through
// its JSON operations as the client drives it, and ts-mls each create a group with the other's key
// package and the other joins; both commit, both send application messages, and every member agrees
// on the exporter secret. Run by ctest (MLS_WASM_DIR names the built module).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readFileSync } from 'node:fs';
import { pathToFileURL } from 'node:url';
import * as mls from 'ts-mls';

const wasmDir = process.env.MLS_WASM_DIR
  ? pathToFileURL(`${process.env.MLS_WASM_DIR}/`)
  : new URL('../../build/mls-wasm/', import.meta.url);
const enc = new TextEncoder();
const dec = new TextDecoder();
const b64 = (bytes) => Buffer.from(bytes).toString('base64');
const unb64 = (text) => new Uint8Array(Buffer.from(text, 'base64'));

async function loadEngine() {
  const wasm = new URL('mls-engine.wasm', wasmDir);
  assert.ok(existsSync(wasm), `${wasm.pathname} is missing: build it with mls-engine/wasm/build.sh`);
  const { default: create } = await import(new URL('mls-engine.mjs', wasmDir).href);
  const m = await create({ wasmBinary: readFileSync(wasm) });
  return (op, req) => {
    const text = JSON.stringify(req);
    const size = m.lengthBytesUTF8(text) + 1;
    const p = m._malloc(size);
    m.stringToUTF8(text, p, size);
    const r = m[`_${op}`](p);
    m._free(p);
    const out = m.UTF8ToString(r);
    m._mls_free_result(r);
    if (out[0] !== '0') throw new Error(`${op}: ${out.slice(1)}`);
    return JSON.parse(out.slice(1));
  };
}

const call = await loadEngine();
const cs = await mls.getCiphersuiteImpl(mls.getCiphersuiteFromName('MLS_128_DHKEMX25519_AES128GCM_SHA256_Ed25519'));
const pskIndex = mls.emptyPskIndex;
const LABEL = 'interop';
const CONTEXT = 'context';

// ---- our side ------------------------------------------------------------------------------------

function ourClient(name) {
  call('create_identity_record', { clientId: name, userId: name, deviceId: 'd', identity: name });
  return name;
}
const ourKeyPackage = (client) => call('create_key_package', { clientId: client }).keyPackage;
const ourSecret = (client, groupId) =>
  call('export_group_secret', { clientId: client, groupId, label: LABEL, context: CONTEXT, length: 32 }).secret;
const ourReceive = (client, groupId, message) => call('process_incoming_message', { clientId: client, groupId, message });

// ---- ts-mls side ---------------------------------------------------------------------------------

// With KeyPackage extensions the receiver does not know (a GREASE one and a private-use one), not
// listed in the capabilities: a receiver must ignore them.
async function tsKeyPackage(name) {
  const credential = { credentialType: 'basic', identity: enc.encode(name) };
  const extensions = [
    { extensionType: 0x3a3a, extensionData: crypto.getRandomValues(new Uint8Array(7)) },
    { extensionType: 0xff01, extensionData: enc.encode('unknown') },
  ];
  return mls.generateKeyPackage(credential, mls.defaultCapabilities(), mls.defaultLifetime, extensions, cs);
}
const tsKeyPackageWire = (kp) =>
  b64(mls.encodeMlsMessage({ version: 'mls10', wireformat: 'mls_key_package', keyPackage: kp.publicPackage }));
function decodeMessage(text) {
  const decoded = mls.decodeMlsMessage(unb64(text), 0);
  assert.ok(decoded, 'ts-mls cannot decode our message');
  return decoded[0];
}
// Our key packages are bare KeyPackage structs; ts-mls reads them as MLS messages.
function ourKeyPackageForTs(text) {
  const wrapped = new Uint8Array([0, 1, 0, 5, ...unb64(text)]);
  return mls.decodeMlsMessage(wrapped, 0)[0].keyPackage;
}
const tsSecret = async (state) =>
  b64(await mls.mlsExporter(state.keySchedule.exporterSecret, LABEL, enc.encode(CONTEXT), 32, cs));
async function tsProcess(state, text) {
  return mls.processMessage(decodeMessage(text), state, pskIndex, mls.acceptAll, cs);
}
async function tsSend(state, text) {
  const r = await mls.createApplicationMessage(state, enc.encode(text), cs);
  const wire = b64(mls.encodeMlsMessage({ version: 'mls10', wireformat: 'mls_private_message', privateMessage: r.privateMessage }));
  return { state: r.newState, wire };
}
const tsCommitWire = (r) => b64(mls.encodeMlsMessage(r.commit));

async function expectAgreement(ours, tsStates) {
  const [first] = ours;
  const expected = ourSecret(first.client, first.groupId);
  for (const o of ours) assert.equal(ourSecret(o.client, o.groupId), expected, `${o.client} exporter secret`);
  for (const [name, state] of Object.entries(tsStates)) assert.equal(await tsSecret(state), expected, `${name} exporter secret`);
}

test('our engine creates the group, ts-mls members join, both commit and talk', async () => {
  const groupId = 'interop-ours';
  const alice = ourClient('alice');
  const bob = await tsKeyPackage('bob');
  const created = call('create_group', {
    clientId: alice, groupId, memberKeyPackages: [tsKeyPackageWire(bob)], ratchetTreeInWelcome: true,
  });
  let bobState = await mls.joinGroup(decodeMessage(created.welcome.welcome).welcome, bob.publicPackage, bob.privatePackage, pskIndex, cs);
  assert.equal(bobState.groupContext.epoch, 1n);
  await expectAgreement([{ client: alice, groupId }], { bob: bobState });

  // Application messages both ways.
  const toBob = call('create_application_message', { clientId: alice, groupId, plaintext: 'hello bob' }).message;
  let r = await tsProcess(bobState, toBob);
  assert.equal(r.kind, 'applicationMessage');
  assert.equal(dec.decode(r.message), 'hello bob');
  bobState = r.newState;
  const sent = await tsSend(bobState, 'hello alice');
  bobState = sent.state;
  const got = ourReceive(alice, groupId, sent.wire);
  assert.equal(got.plaintext, 'hello alice');
  assert.equal(got.senderIdentity, 'bob');

  // Our commits: an add sent as a PublicMessage, then a remove (with its UpdatePath) as a PrivateMessage.
  const carol = await tsKeyPackage('carol');
  const added = call('add_members', {
    clientId: alice, groupId, memberKeyPackages: [tsKeyPackageWire(carol)], ratchetTreeInWelcome: true, publicHandshake: true,
  });
  bobState = (await tsProcess(bobState, added.commitMessage)).newState;
  let carolState = await mls.joinGroup(decodeMessage(added.welcome.welcome).welcome, carol.publicPackage, carol.privatePackage, pskIndex, cs);
  await expectAgreement([{ client: alice, groupId }], { bob: bobState, carol: carolState });
  const removed = call('remove_members', { clientId: alice, groupId, memberLeafIndices: [2] });
  bobState = (await tsProcess(bobState, removed.commitMessage)).newState;
  assert.equal(bobState.groupContext.epoch, 3n);
  await expectAgreement([{ client: alice, groupId }], { bob: bobState });

  // ts-mls commits: an empty commit (an update of bob's own leaf), then the add of one of our clients,
  // who joins from ts-mls's Welcome.
  let c = await mls.createCommit({ state: bobState, cipherSuite: cs, pskIndex }, {});
  bobState = c.newState;
  assert.equal(ourReceive(alice, groupId, tsCommitWire(c)).commit, 'merged');
  const dave = ourClient('dave');
  const daveKp = ourKeyPackageForTs(ourKeyPackage(dave));
  c = await mls.createCommit({ state: bobState, cipherSuite: cs, pskIndex }, {
    extraProposals: [{ proposalType: 'add', add: { keyPackage: daveKp } }], ratchetTreeExtension: true,
  });
  bobState = c.newState;
  assert.equal(ourReceive(alice, groupId, tsCommitWire(c)).epoch, 5);
  const welcome = b64(mls.encodeMlsMessage({ version: 'mls10', wireformat: 'mls_welcome', welcome: c.welcome }));
  assert.deepEqual(call('join_from_welcome', { clientId: dave, welcome }).memberIdentities, ['alice', 'bob', 'dave']);
  await expectAgreement([{ client: alice, groupId }, { client: dave, groupId }], { bob: bobState });

  const fromDave = call('create_application_message', { clientId: dave, groupId, plaintext: 'hi from dave' }).message;
  r = await tsProcess(bobState, fromDave);
  assert.equal(dec.decode(r.message), 'hi from dave');
  bobState = r.newState;
  const fromBob = await tsSend(bobState, 'hi all');
  assert.equal(ourReceive(alice, groupId, fromBob.wire).plaintext, 'hi all');
  assert.equal(ourReceive(dave, groupId, fromBob.wire).plaintext, 'hi all');
});

test('ts-mls creates the group, our clients join, both commit and talk', async () => {
  const tina = await tsKeyPackage('tina');
  const olga = ourClient('olga');
  let tinaState = await mls.createGroup(enc.encode('interop-ts'), tina.publicPackage, tina.privatePackage, [], cs);
  let c = await mls.createCommit({ state: tinaState, cipherSuite: cs, pskIndex }, {
    extraProposals: [{ proposalType: 'add', add: { keyPackage: ourKeyPackageForTs(ourKeyPackage(olga)) } }],
    ratchetTreeExtension: true,
  });
  tinaState = c.newState;
  const welcome = b64(mls.encodeMlsMessage({ version: 'mls10', wireformat: 'mls_welcome', welcome: c.welcome }));
  const joined = call('join_from_welcome', { clientId: olga, welcome });
  const { groupId } = joined;
  assert.equal(groupId, 'interop-ts');
  assert.deepEqual(joined.memberIdentities, ['tina', 'olga']);
  await expectAgreement([{ client: olga, groupId }], { tina: tinaState });

  const toTina = call('create_application_message', { clientId: olga, groupId, plaintext: 'hello tina' }).message;
  let r = await tsProcess(tinaState, toTina);
  assert.equal(dec.decode(r.message), 'hello tina');
  tinaState = r.newState;
  let sent = await tsSend(tinaState, 'hello olga');
  tinaState = sent.state;
  assert.equal(ourReceive(olga, groupId, sent.wire).plaintext, 'hello olga');

  // Our commits in their group: add a ts-mls member, then remove it again.
  const tom = await tsKeyPackage('tom');
  const added = call('add_members', { clientId: olga, groupId, memberKeyPackages: [tsKeyPackageWire(tom)], ratchetTreeInWelcome: true });
  tinaState = (await tsProcess(tinaState, added.commitMessage)).newState;
  const tomState = await mls.joinGroup(decodeMessage(added.welcome.welcome).welcome, tom.publicPackage, tom.privatePackage, pskIndex, cs);
  await expectAgreement([{ client: olga, groupId }], { tina: tinaState, tom: tomState });
  const removed = call('remove_members', { clientId: olga, groupId, memberLeafIndices: [2], publicHandshake: true });
  tinaState = (await tsProcess(tinaState, removed.commitMessage)).newState;
  await expectAgreement([{ client: olga, groupId }], { tina: tinaState });

  // Their commits, as PrivateMessage and as PublicMessage.
  for (const wireAsPublicMessage of [false, true]) {
    c = await mls.createCommit({ state: tinaState, cipherSuite: cs, pskIndex }, { wireAsPublicMessage });
    tinaState = c.newState;
    const merged = ourReceive(olga, groupId, tsCommitWire(c));
    assert.equal(merged.commit, 'merged');
    assert.equal(merged.senderIdentity, 'tina');
  }
  assert.equal(tinaState.groupContext.epoch, 5n);
  await expectAgreement([{ client: olga, groupId }], { tina: tinaState });
  sent = await tsSend(tinaState, 'after the commits');
  assert.equal(ourReceive(olga, groupId, sent.wire).plaintext, 'after the commits');
  r = await tsProcess(sent.state, call('create_application_message', { clientId: olga, groupId, plaintext: 'likewise' }).message);
  assert.equal(dec.decode(r.message), 'likewise');
});
