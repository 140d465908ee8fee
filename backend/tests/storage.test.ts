import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { createHash, randomBytes } from 'node:crypto';
import { readdirSync } from 'node:fs';
import { join } from 'node:path';
import { Readable } from 'node:stream';
import type { SupabaseClient } from '@supabase/supabase-js';
import { startBackend, type Backend } from './harness';

let backend: Backend;
let alice: SupabaseClient;
let bob: SupabaseClient;
let aliceId: string;
let bobId: string;
let carolId: string;

async function signedIn(email: string, username: string) {
  const { client: c, id } = await backend.signedInUser(email, 'Pass-word-123!', { username });
  return { c, id };
}

const statusOf = (error: unknown) => (error as { statusCode?: string } | null)?.statusCode;
const bytes = async (blob: Blob | null) => Buffer.from(await blob!.arrayBuffer());

beforeAll(async () => {
  backend = await startBackend();
  ({ c: alice, id: aliceId } = await signedIn('alice@example.com', 'alice'));
  ({ c: bob, id: bobId } = await signedIn('bob@example.com', 'bob'));
  ({ id: carolId } = await signedIn('carol@example.com', 'carol'));
});
afterAll(async () => {
  await backend?.stop();
});

describe('public image buckets', () => {
  it('upload keeps the content type, refuses overwrite unless upsert, and serves a public address', async () => {
    const path = `${aliceId}-1700000000000.png`;
    const avatars = alice.storage.from('avatars');
    const first = Buffer.from('first image bytes');
    const up = await avatars.upload(path, first, { contentType: 'image/png' });
    expect(up.error).toBeNull();
    expect(up.data).toMatchObject({ path, fullPath: `avatars/${path}` });

    const again = await avatars.upload(path, Buffer.from('second'), { contentType: 'image/png' });
    expect(statusOf(again.error)).toBe('409');
    expect((await bob.storage.from('avatars').download(path)).data?.size).toBe(first.length);

    const second = Buffer.from('second image, replaced');
    expect((await avatars.upload(path, second, { contentType: 'image/png', upsert: true })).error).toBeNull();

    const { data: { publicUrl } } = bob.storage.from('avatars').getPublicUrl(path);
    const res = await fetch(publicUrl); // no key, no session: an <img> tag
    expect(res.status).toBe(200);
    expect(res.headers.get('content-type')).toBe('image/png');
    expect(Buffer.from(await res.arrayBuffer())).toEqual(second);

    const listed = await bob.storage.from('avatars').list('', { search: aliceId });
    expect(listed.data?.map((o) => o.name)).toEqual([path]);
    expect(listed.data?.[0].metadata).toMatchObject({ mimetype: 'image/png', size: second.length });
  });

  it('concurrent overwrites keep one stored file, holding the last bytes written', async () => {
    const dir = join(backend.dataDir, 'data/storage/avatars');
    const before = readdirSync(dir).length;
    const path = `${aliceId}-race.png`;
    const bodies = Array.from({ length: 6 }, (_, i) => Buffer.from(`version ${i}`));
    const results = await Promise.all(
      bodies.map((b) => alice.storage.from('avatars').upload(path, b, { contentType: 'image/png', upsert: true })),
    );
    for (const r of results) expect(r.error).toBeNull();
    expect(readdirSync(dir).length).toBe(before + 1);
    const got = await bytes((await alice.storage.from('avatars').download(path)).data);
    expect(bodies.some((b) => b.equals(got))).toBe(true);
  });

  it('policies: a user writes and removes only their own paths; banners and folders included', async () => {
    // Custom backgrounds (the folder) are a platinum key tier feature.
    const { error: tierError } = await backend.client({ serviceRole: true }).from('users').update({ tier: 'platinum' }).eq('auth_id', bobId);
    expect(tierError).toBeNull();
    const own = [`banners/${bobId}-1.webp`, `${bobId}/backgrounds/desktop-1.jpg`];
    for (const p of own) expect((await bob.storage.from('avatars').upload(p, Buffer.from('x'), { contentType: 'image/jpeg' })).error).toBeNull();

    const foreign = [`${aliceId}-2.png`, `banners/${aliceId}-2.png`, `${aliceId}/backgrounds/mobile-2.png`, `${bobId}x-2.png`];
    for (const p of foreign) {
      const { error } = await bob.storage.from('avatars').upload(p, Buffer.from('x'), { contentType: 'image/png' });
      expect(statusOf(error), p).toBe('403');
    }
    // Overwriting someone else's object is refused as well.
    const hijack = await bob.storage.from('avatars').upload(`${aliceId}-1700000000000.png`, Buffer.from('x'), { contentType: 'image/png', upsert: true });
    expect(statusOf(hijack.error)).toBe('403');

    const removedByBob = await bob.storage.from('avatars').remove([`${aliceId}-1700000000000.png`]);
    expect(removedByBob.data).toEqual([]);
    expect((await alice.storage.from('avatars').download(`${aliceId}-1700000000000.png`)).error).toBeNull();

    const removed = await bob.storage.from('avatars').remove(own);
    expect(removed.data?.map((o) => o.name).sort()).toEqual([...own].sort());
    expect(statusOf((await bob.storage.from('avatars').download(own[0])).error)).toBe('404');
  });

  it('refuses files above the bucket limit and types the bucket does not take', async () => {
    const tooBig = Buffer.alloc(8 * 1024 * 1024 + 1, 1);
    const raw = await alice.storage.from('avatars').upload(`${aliceId}-big.png`, tooBig, { contentType: 'image/png' });
    expect(statusOf(raw.error)).toBe('413');
    const form = await alice.storage.from('avatars').upload(`${aliceId}-big2.png`, new Blob([tooBig], { type: 'image/png' }));
    expect(statusOf(form.error)).toBe('413');
    const html = await alice.storage.from('avatars').upload(`${aliceId}-page.html`, Buffer.from('<script>'), { contentType: 'text/html' });
    expect(statusOf(html.error)).toBe('415');
    // The connection is still usable after a refusal.
    expect((await alice.storage.from('avatars').upload(`${aliceId}-ok.png`, Buffer.alloc(8 * 1024 * 1024, 2), { contentType: 'image/png' })).error).toBeNull();
  });

  it('rejects names that try to leave their bucket', async () => {
    for (const name of [`${aliceId}-x/..%2F..%2Fkeys.json`, `${aliceId}-x/.%2Fa`, `${aliceId}-x/a\u0001b`]) {
      const { error } = await alice.storage.from('avatars').upload(name, Buffer.from('x'), { contentType: 'image/png' });
      expect(statusOf(error), name).toBe('400');
    }
  });
});

describe('server icons', () => {
  it('owners write under their server folder (image/* types); other users cannot', async () => {
    const { data: server, error } = await alice.from('servers').insert({ display_name: 'Icons' }).select('id').single();
    expect(error).toBeNull();
    const icons = (c: SupabaseClient) => c.storage.from('server-icons');
    // The creation wizard's type is "image/" + the file's extension.
    expect((await icons(alice).upload(`${server!.id}/icon.jpg`, Buffer.from('icon'), { contentType: 'image/jpg' })).error).toBeNull();
    expect((await icons(alice).upload(`${server!.id}/icon.jpg`, Buffer.from('icon 2'), { contentType: 'image/jpg', upsert: true })).error).toBeNull();
    expect(statusOf((await icons(bob).upload(`${server!.id}/banner-1.png`, Buffer.from('x'), { contentType: 'image/png' })).error)).toBe('403');
    expect(statusOf((await icons(alice).upload('icon.png', Buffer.from('x'), { contentType: 'image/png' })).error)).toBe('403');
    expect((await icons(bob).remove([`${server!.id}/icon.jpg`])).data).toEqual([]);
    const res = await fetch(icons(bob).getPublicUrl(`${server!.id}/icon.jpg`).data.publicUrl);
    expect(await res.text()).toBe('icon 2');
  });
});

describe('message attachments (private)', () => {
  // Alice's objects are attachments of a direct message to Carol: reserved first, as every upload is.
  const att = async (size: number) => {
    const id = crypto.randomUUID();
    const path = `${aliceId}/${id}`;
    const { error } = await alice.rpc('reserve_message_attachment_upload', {
      p_attachment_id: id, p_context: 'dm', p_server_id: null, p_channel_id: null, p_recipient_id: carolId,
      p_storage_path: path, p_file_name: 'file', p_mime_type: 'application/octet-stream', p_size_bytes: size,
    });
    if (error) throw new Error(error.message);
    return path;
  };

  it('the uploader reads; others neither read nor sign; no overwrite even with upsert', async () => {
    const path = await att(4096);
    const data = randomBytes(4096);
    // A Blob goes as multipart form data.
    const up = await alice.storage.from('message-attachments').upload(path, new Blob([data], { type: 'application/octet-stream' }));
    expect(up.error).toBeNull();
    expect(await bytes((await alice.storage.from('message-attachments').download(path)).data)).toEqual(data);

    expect(statusOf((await bob.storage.from('message-attachments').download(path)).error)).toBe('404');
    expect((await bob.storage.from('message-attachments').createSignedUrl(path, 60)).error).not.toBeNull();
    expect((await backend.client().storage.from('message-attachments').download(path)).error).not.toBeNull();
    const publicRes = await fetch(alice.storage.from('message-attachments').getPublicUrl(path).data.publicUrl);
    expect(publicRes.ok).toBe(false);

    const upsert = await alice.storage.from('message-attachments').upload(path, Buffer.from('x'), { contentType: 'application/octet-stream', upsert: true });
    expect(statusOf(upsert.error)).toBe('403');
    const foreign = await bob.storage.from('message-attachments').upload(await att(1), Buffer.from('x'), { contentType: 'application/octet-stream' });
    expect(statusOf(foreign.error)).toBe('403');
  });

  it('signed URLs open without a session until they expire, for that object only', async () => {
    const path = await att(1000);
    const other = await att(5);
    const data = randomBytes(1000);
    await alice.storage.from('message-attachments').upload(path, data, { contentType: 'application/octet-stream' });
    await alice.storage.from('message-attachments').upload(other, Buffer.from('other'), { contentType: 'application/octet-stream' });
    const { data: signed, error } = await alice.storage.from('message-attachments').createSignedUrl(path, 60);
    expect(error).toBeNull();
    const res = await fetch(signed!.signedUrl);
    expect(res.status).toBe(200);
    expect(Buffer.from(await res.arrayBuffer())).toEqual(data);

    const token = new URL(signed!.signedUrl).searchParams.get('token')!;
    const base = `${backend.url}/storage/v1/object/sign/message-attachments/`;
    expect((await fetch(`${base}${other}?token=${token}`)).status).toBe(400);
    expect((await fetch(`${base}${path}?token=${token.slice(0, -2)}xx`)).status).toBe(400);

    const short = await alice.storage.from('message-attachments').createSignedUrl(path, 1);
    await new Promise((r) => setTimeout(r, 2100));
    expect((await fetch(short.data!.signedUrl)).status).toBe(400);
  });

  it('streams large objects both ways', async () => {
    const size = 20 * 1024 * 1024; // above the 16 MiB the server reads whole
    const path = await att(size);
    const hash = createHash('sha256');
    let sent = 0;
    const body = Readable.from((function* () {
      while (sent < size) {
        const chunk = randomBytes(Math.min(1 << 20, size - sent));
        hash.update(chunk);
        sent += chunk.length;
        yield chunk;
      }
    })());
    const up = await alice.storage.from('message-attachments').upload(path, body as never, { contentType: 'application/octet-stream' });
    expect(up.error).toBeNull();
    const res = await fetch(`${backend.url}/storage/v1/object/message-attachments/${path}`, {
      headers: { apikey: backend.anonKey, authorization: `Bearer ${(await alice.auth.getSession()).data.session!.access_token}` },
    });
    expect(res.headers.get('content-length')).toBe(String(size));
    const got = createHash('sha256');
    for await (const chunk of res.body as unknown as AsyncIterable<Uint8Array>) got.update(chunk);
    expect(got.digest('hex')).toBe(hash.digest('hex'));
  });
});
