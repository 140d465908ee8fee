// Writes the seed inputs of the fuzz targets: the official MLS vectors for the MLS decoders, and small valid
// requests, addresses and frames for the Backend's targets. Usage: node scripts/fuzz-seeds.mjs OUT_DIR [VECTORS_DIR]
import { existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { createHash } from 'node:crypto';
import { join } from 'node:path';

const [out, vectors] = process.argv.slice(2);
const put = (target, data) => {
  const dir = join(out, target);
  mkdirSync(dir, { recursive: true });
  const bytes = typeof data === 'string' ? Buffer.from(data) : data;
  writeFileSync(join(dir, createHash('sha1').update(bytes).digest('hex')), bytes);
};
const hex = (h) => Buffer.from(h, 'hex');

if (vectors && existsSync(join(vectors, 'messages.json'))) {
  const read = (f) => JSON.parse(readFileSync(join(vectors, f), 'utf8'));
  for (const m of read('messages.json')) {
    put('fuzz-key_package', hex(m.mls_key_package));
    put('fuzz-welcome', hex(m.mls_welcome));
    put('fuzz-group_info', hex(m.mls_group_info));
    put('fuzz-ratchet_tree', hex(m.ratchet_tree));
    for (const k of ['mls_welcome', 'mls_group_info', 'mls_key_package', 'public_message_application', 'public_message_proposal',
      'public_message_commit', 'private_message'])
      put('fuzz-mls_message', hex(m[k]));
  }
  for (const w of read('welcome.json')) {
    put('fuzz-welcome', hex(w.welcome));
    put('fuzz-key_package', hex(w.key_package));
  }
  for (const t of read('tree-validation.json')) put('fuzz-ratchet_tree', hex(t.tree));
  // The engine's JSON boundary: the first byte picks the operation.
  const m = read('messages.json')[0];
  const b64 = (h) => hex(h).toString('base64');
  put('fuzz-engine', Buffer.concat([Buffer.from([3]), Buffer.from(JSON.stringify({ clientId: 'f', welcome: b64(m.mls_welcome) }))]));
  put('fuzz-engine', Buffer.concat([Buffer.from([4]), Buffer.from(JSON.stringify({ clientId: 'f', groupId: 'g', message: b64(m.private_message) }))]));
}

for (const q of ['select=id,body,author:users(name)&id=eq.1&order=id.desc&limit=10', 'or=(a.eq.1,and(b.gt.2,c.is.null))&d=in.(1,2)',
  'select=*,rel!inner(*)&x=not.ilike(any).{a*,b*}'])
  put('fuzz-rest-query', q);

for (const t of ['{"messages":[{"topic":"room","event":"e","payload":{"a":[1,2,{"b":null}]}}]}', '{"email":"a@b.c","password":"x","data":{}}',
  'http://localhost:3000/auth/callback?redirectTo=%2F', 'halvane://localhost/', 'http://[::1]:5173/x',
  'eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9.eyJzdWIiOiIxIn0.sig'])
  put('fuzz-json-body', t);

const frame = (op, payload, fin = true) => {
  const key = Buffer.from([1, 2, 3, 4]);
  const len = payload.length;
  const head = len < 126 ? Buffer.from([0x80 | len]) : Buffer.from([0x80 | 126, len >> 8, len & 255]);
  return Buffer.concat([Buffer.from([(fin ? 0x80 : 0) | op]), head, key, Buffer.from(payload.map((b, i) => b ^ key[i % 4]))]);
};
const join_ = Buffer.from(JSON.stringify(['1', '1', 'realtime:room', 'phx_join', { config: { broadcast: { self: true } } }]));
const broadcast = Buffer.concat([Buffer.from([3, 1, 1, 4, 1, 0, 1]), Buffer.from('12room' + 'e' + '{}')]);
put('fuzz-ws-frame', Buffer.concat([frame(1, join_), frame(9, Buffer.from('ping')), frame(2, broadcast)]));
put('fuzz-ws-frame', Buffer.concat([frame(1, join_.subarray(0, 10), false), frame(0, join_.subarray(10))]));
