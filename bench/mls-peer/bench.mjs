// MLS operations (suite 1) through our WebAssembly engine in node, two peer libraries from npm
// and (given its Google Benchmark JSON) the native core: medians in ms, with ratios to core-crypto.
// Our engine is driven through its JSON exports as the client calls them (JSON and base64 included).
//   node bench/mls-peer/bench.mjs [--quick] [--native FILE.json]   (MLS_PEERS=ts-mls,... to select)
import { readFileSync, existsSync } from 'node:fs';
import { brotliCompressSync, constants as zlib } from 'node:zlib';
import { performance } from 'node:perf_hooks';

const root = new URL('../../', import.meta.url);
const quick = process.argv.includes('--quick');
const nativeArg = process.argv.indexOf('--native');
const wasmDir = new URL(process.env.MLS_WASM_DIR ? `file://${process.env.MLS_WASM_DIR}/` : 'build/mls-wasm/', root);
const GROUP = 64; // members after the initial add
const ROUNDS = quick ? 3 : 9;

async function median(rounds, setup, run) {
  const times = [];
  for (let i = 0; i < rounds; i += 1) {
    const input = setup ? await setup(i) : undefined;
    const t0 = performance.now();
    await run(input, i);
    times.push(performance.now() - t0);
  }
  times.sort((a, b) => a - b);
  return times[Math.floor(times.length / 2)];
}

// Our engine through its JSON exports, as the client wrapper calls them.
async function ours() {
  const wasm = new URL('mls-engine.wasm', wasmDir);
  if (!existsSync(wasm)) throw new Error(`${wasm.pathname} missing: run scripts/build.sh`);
  const { default: create } = await import(new URL('mls-engine.mjs', wasmDir).href);
  const m = await create({ wasmBinary: readFileSync(wasm) });
  const call = (op, req) => {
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
  let n = 0;
  const client = () => {
    const id = `c${(n += 1)}`;
    call('create_identity_record', { clientId: id, userId: id, deviceId: 'd', identity: `${id}:d` });
    return id;
  };
  const keyPackage = (id) => call('create_key_package', { clientId: id }).keyPackage;
  const owner = client();
  const members = Array.from({ length: GROUP - 1 }, client);
  const memberKps = () => members.map(keyPackage);
  let g = 0;

  const results = {};
  results['key package'] = await median(ROUNDS * 3, null, () => keyPackage(owner));
  results[`create + add ${GROUP - 1}`] = await median(ROUNDS, memberKps, (kps) =>
    call('create_group', { clientId: owner, groupId: `g${(g += 1)}`, memberKeyPackages: kps }));
  // Each join needs a Welcome addressed to a fresh key package of the joiner.
  const joiner = members[0];
  results[`join ${GROUP}-member group`] = await median(ROUNDS, () => {
    const kps = memberKps();
    const groupId = `g${(g += 1)}`;
    const { welcome } = call('create_group', { clientId: owner, groupId, memberKeyPackages: kps });
    return welcome;
  }, (w) => call('join_from_welcome', { clientId: joiner, welcome: w.welcome, ratchetTree: w.ratchetTree }));

  // A populated group of GROUP members in which `joiner` took part.
  const groupId = `g${(g += 1)}`;
  const { welcome } = call('create_group', { clientId: owner, groupId, memberKeyPackages: memberKps() });
  call('join_from_welcome', { clientId: joiner, welcome: welcome.welcome, ratchetTree: welcome.ratchetTree });
  // The joiner processes the commits of the create round untimed, before each timed one.
  const backlog = [];
  const addOne = (kp) => call('add_members', { clientId: owner, groupId, memberKeyPackages: [kp] }).commitMessage;
  results[`add-1 commit create (${GROUP})`] = await median(ROUNDS, () => keyPackage(client()), (kp) => backlog.push(addOne(kp)));
  results[`add-1 commit process (${GROUP})`] = await median(ROUNDS, () => {
    for (const message of backlog.splice(0)) call('process_incoming_message', { clientId: joiner, groupId, message });
    return addOne(keyPackage(client()));
  }, (message) => call('process_incoming_message', { clientId: joiner, groupId, message }));
  const plaintext = 'x'.repeat(100);
  results['encrypt 100 B'] = await median(ROUNDS * 5, null, () =>
    call('create_application_message', { clientId: owner, groupId, plaintext }));
  results['decrypt 100 B'] = await median(ROUNDS * 5,
    () => call('create_application_message', { clientId: owner, groupId, plaintext }).message,
    (message) => call('process_incoming_message', { clientId: joiner, groupId, message }));
  return results;
}

// ts-mls: a TypeScript implementation of the same RFC (in-memory objects, no wire encoding).
async function tsMls() {
  const mls = await import('ts-mls');
  const cs = await mls.getCiphersuiteImpl(mls.getCiphersuiteFromName('MLS_128_DHKEMX25519_AES128GCM_SHA256_Ed25519'));
  let n = 0;
  const keyPackage = async () => {
    const credential = { credentialType: 'basic', identity: new TextEncoder().encode(`t${(n += 1)}:d`) };
    return mls.generateKeyPackage(credential, mls.defaultCapabilities(), mls.defaultLifetime, [], cs);
  };
  const pskIndex = mls.emptyPskIndex;
  const addAll = (kps) => kps.map((kp) => ({ proposalType: 'add', add: { keyPackage: kp.publicPackage } }));
  const owner = await keyPackage();
  const members = [];
  for (let i = 0; i < GROUP - 1; i += 1) members.push(await keyPackage());
  let g = 0;
  const createAdd = async (kps) => {
    const state = await mls.createGroup(new TextEncoder().encode(`g${(g += 1)}`), owner.publicPackage, owner.privatePackage, [], cs);
    return mls.createCommit({ state, cipherSuite: cs, pskIndex }, { extraProposals: addAll(kps), ratchetTreeExtension: true });
  };
  const results = {};
  results['key package'] = await median(ROUNDS * 3, null, keyPackage);
  results[`create + add ${GROUP - 1}`] = await median(ROUNDS, null, () => createAdd(members));
  results[`join ${GROUP}-member group`] = await median(ROUNDS, async () => {
    const joiner = await keyPackage();
    const r = await createAdd([joiner, ...members.slice(1)]);
    return { r, joiner };
  }, ({ r, joiner }) => mls.joinGroup(r.welcome, joiner.publicPackage, joiner.privatePackage, pskIndex, cs));

  const joiner = await keyPackage();
  const base = await createAdd([joiner, ...members.slice(1)]);
  let ownerState = base.newState;
  let memberState = await mls.joinGroup(base.welcome, joiner.publicPackage, joiner.privatePackage, pskIndex, cs);
  const backlog = [];
  const addOne = async (kp) => {
    const r = await mls.createCommit({ state: ownerState, cipherSuite: cs, pskIndex }, { extraProposals: addAll([kp]) });
    ownerState = r.newState;
    return r.commit;
  };
  const processCommit = async (commit) => {
    memberState = (await mls.processMessage(commit, memberState, pskIndex, mls.acceptAll, cs)).newState;
  };
  results[`add-1 commit create (${GROUP})`] = await median(ROUNDS, keyPackage, async (kp) => backlog.push(await addOne(kp)));
  results[`add-1 commit process (${GROUP})`] = await median(ROUNDS, async () => {
    for (const commit of backlog.splice(0)) await processCommit(commit);
    return addOne(await keyPackage());
  }, processCommit);
  const plaintext = new TextEncoder().encode('x'.repeat(100));
  results['encrypt 100 B'] = await median(ROUNDS * 5, null, async () => {
    ownerState = (await mls.createApplicationMessage(ownerState, plaintext, cs)).newState;
  });
  results['decrypt 100 B'] = await median(ROUNDS * 5, async () => {
    const r = await mls.createApplicationMessage(ownerState, plaintext, cs);
    ownerState = r.newState;
    return r.privateMessage;
  }, async (pm) => {
    memberState = (await mls.processPrivateMessage(memberState, pm, pskIndex, cs)).newState;
  });
  return results;
}

// @wireapp/core-crypto: a Rust MLS library compiled to WebAssembly (its browser build: it wants
// `window` and fetches its .wasm, served here from node_modules).
async function coreCrypto() {
  globalThis.window ??= globalThis;
  const realFetch = globalThis.fetch;
  globalThis.fetch = async (input, init) => {
    const url = String(input?.url ?? input);
    if (!url.startsWith('file:')) return realFetch(input, init);
    return new Response(readFileSync(new URL(url)), { headers: { 'content-type': 'application/wasm' } });
  };
  const cc = await import('@wireapp/core-crypto/browser');
  const dist = new URL('node_modules/@wireapp/core-crypto/dist/browser/', root);
  await cc.initWasmModule(new URL('autogenerated/wasm-bindgen/index_bg.wasm', dist).href);
  const suite = cc.cipherSuiteFromU16(1);
  let n = 0;
  const client = async () => {
    const core = cc.CoreCrypto.new(await cc.Database.inMemory());
    const sent = [];
    const transport = {
      async sendCommitBundle(bundle) { sent.push(bundle); },
      async prepareForTransport() { return new Uint8Array(); },
    };
    const id = new cc.ClientId(new cc.Uuid(crypto.randomUUID()), new cc.DeviceId(BigInt((n += 1))), 'bench.test');
    const credential = await core.transaction(async (ctx) => {
      await ctx.mlsInit(id, transport);
      return ctx.addCredential(cc.Credential.basic(suite, id));
    });
    const tx = (fn) => core.transaction(fn);
    return { tx, sent, credential };
  };
  const keyPackage = (c) => c.tx((ctx) => ctx.generateKeyPackage(c.credential));
  const owner = await client();
  const members = [];
  for (let i = 0; i < GROUP - 1; i += 1) members.push(await client());
  const memberKps = async () => Promise.all(members.map(keyPackage));
  let g = 0;
  const createAdd = async (kps) => {
    const id = new cc.ConversationId(new TextEncoder().encode(`g${(g += 1)}`));
    await owner.tx(async (ctx) => {
      await ctx.createConversation(id, owner.credential);
      await ctx.addClientsToConversation(id, kps);
    });
    return { id, bundle: owner.sent.at(-1) };
  };
  const results = {};
  results['key package'] = await median(ROUNDS * 3, null, () => keyPackage(owner));
  results[`create + add ${GROUP - 1}`] = await median(ROUNDS, memberKps, createAdd);
  const joiner = members[0];
  results[`join ${GROUP}-member group`] = await median(ROUNDS, async () => (await createAdd(await memberKps())).bundle.welcome,
    (welcome) => joiner.tx((ctx) => ctx.processWelcomeMessage(welcome)));

  const { id, bundle } = await createAdd(await memberKps());
  await joiner.tx((ctx) => ctx.processWelcomeMessage(bundle.welcome));
  const backlog = [];
  const addOne = async (kp) => {
    await owner.tx((ctx) => ctx.addClientsToConversation(id, [kp]));
    return owner.sent.at(-1).commit;
  };
  const processCommit = (commit) => joiner.tx((ctx) => ctx.decryptMessage(id, commit));
  results[`add-1 commit create (${GROUP})`] = await median(ROUNDS, async () => keyPackage(await client()),
    async (kp) => backlog.push(await addOne(kp)));
  results[`add-1 commit process (${GROUP})`] = await median(ROUNDS, async () => {
    for (const commit of backlog.splice(0)) await processCommit(commit);
    return addOne(await keyPackage(await client()));
  }, processCommit);
  const plaintext = new TextEncoder().encode('x'.repeat(100));
  results['encrypt 100 B'] = await median(ROUNDS * 5, null, () => owner.tx((ctx) => ctx.encryptMessage(id, plaintext)));
  results['decrypt 100 B'] = await median(ROUNDS * 5, () => owner.tx((ctx) => ctx.encryptMessage(id, plaintext)),
    (message) => joiner.tx((ctx) => ctx.decryptMessage(id, message)));
  return results;
}

// Google Benchmark JSON of the native core (bench/mls), keyed by our row names.
const nativeRows = {
  BM_KeyPackageCreate: 'key package',
  'BM_CreateAndAdd/63': `create + add ${GROUP - 1}`,
  'BM_JoinFromWelcome/63': `join ${GROUP}-member group`,
  BM_AddOneCommitCreate64: `add-1 commit create (${GROUP})`,
  BM_AddOneCommitProcess64: `add-1 commit process (${GROUP})`,
  BM_UpdateCommitCreate64: `update commit create (${GROUP}), native only`,
  BM_UpdateCommitProcess64: `update commit process (${GROUP}), native only`,
  'BM_Encrypt/100': 'encrypt 100 B',
  'BM_Decrypt/100': 'decrypt 100 B',
};
function nativeResults() {
  if (nativeArg < 0) return {};
  const json = JSON.parse(readFileSync(process.argv[nativeArg + 1], 'utf8'));
  const out = {};
  for (const b of json.benchmarks ?? []) {
    if (b.aggregate_name && b.aggregate_name !== 'median') continue;
    const row = nativeRows[b.run_name ?? b.name];
    const scale = { ns: 1e-6, us: 1e-3, ms: 1, s: 1e3 }[b.time_unit] ?? 1e-6;
    if (row) out[row] = b.real_time * scale;
  }
  return out;
}

const columns = [['ours (wasm)', ours], ['ts-mls', tsMls], ['core-crypto', coreCrypto]];
const only = process.env.MLS_PEERS?.split(',');
const table = {};
for (const [name, fn] of columns) {
  table[name] = {};
  if (only && !only.includes(name)) continue;
  try {
    table[name] = await fn();
  } catch (error) {
    console.error(`[mls-peer] ${name}: ${error.stack ?? error}`);
  }
}
table.native = nativeResults();
const ops = [...new Set([...columns.flatMap(([name]) => Object.keys(table[name])), ...Object.keys(table.native)])];
const fmt = (v) => (v === undefined ? '-' : v < 1 ? v.toFixed(3) : v.toFixed(1));
const ratio = (a, b) => (a && b ? `${(a / b).toFixed(1)}x` : '-');
console.log('MLS suite 1, median ms. Ratios: core-crypto time / the other (above 1 = faster than core-crypto).');
const names = ['native', ...columns.map(([n]) => n)];
const rows = [['operation', ...names, 'cc / wasm', 'cc / native', 'cc / ts-mls']];
for (const op of ops) {
  const [nat, o, t, c] = names.map((name) => table[name][op]);
  rows.push([op, ...[nat, o, t, c].map(fmt), ratio(c, o), ratio(c, nat), ratio(c, t)]);
}
const widths = rows[0].map((_, i) => Math.max(...rows.map((r) => r[i].length)));
for (const r of rows) console.log(r.map((c, i) => (i ? c.padStart(widths[i]) : c.padEnd(widths[i]))).join('  '));
const wasmFile = new URL('mls-engine.wasm', wasmDir);
if (existsSync(wasmFile)) {
  const bytes = readFileSync(wasmFile);
  const br = brotliCompressSync(bytes, { params: { [zlib.BROTLI_PARAM_QUALITY]: 11 } }).length;
  console.log(`module: ${bytes.length} B raw, ${br} B Brotli (quality 11)`);
}
