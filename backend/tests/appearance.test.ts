// Appearance on the local Backend with the real client library: the theme kept with the account, the appearance
// source switch, checks on every stored appearance value, and custom backgrounds under the owner's own folder.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { SupabaseClient } from '@supabase/supabase-js';
import { startBackend, type Backend } from './harness';

type Row = Record<string, any>;
const PASSWORD = 'Pass-word-123!';
const PNG = new Uint8Array([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0, 0, 0, 0]);

let backend: Backend;
let admin: SupabaseClient;
const users: Record<string, { id: string; client: SupabaseClient }> = {};

async function must<T>(query: PromiseLike<{ data: T; error: any }>): Promise<NonNullable<T>> {
  const { data, error } = await query;
  if (error) throw new Error(error.message);
  return data as NonNullable<T>;
}

const first = (data: unknown): Row => (Array.isArray(data) ? data[0] : data) as Row;

beforeAll(async () => {
  backend = await startBackend();
  admin = backend.client({ serviceRole: true });
  for (const name of ['pia', 'quin']) {
    const { id, client } = await backend.signedInUser(`${name}@example.com`, PASSWORD, { username: name });
    users[name] = { id, client };
  }
  await must(admin.from('users').update({ tier: 'platinum' }).eq('auth_id', users.pia.id));
});

afterAll(async () => {
  await backend?.stop();
});

describe('settings procedures', () => {
  it('keeps the theme with the account and refuses ids that are not themes', async () => {
    const { pia, quin } = users;
    expect(first(await must(pia.client.rpc('get_my_user_settings'))).app_theme).toBeNull();
    await must(pia.client.rpc('upsert_my_user_settings', { p_app_theme: 'synthwave' }));
    expect(first(await must(pia.client.rpc('get_my_user_settings'))).app_theme).toBe('synthwave');
    // Each user sees only their own.
    expect(first(await must(quin.client.rpc('get_my_user_settings'))).app_theme).toBeNull();

    for (const bad of ['Synthwave', 'custom_transparency', '<b>x</b>', '', 'x'.repeat(5000)]) {
      expect((await pia.client.rpc('upsert_my_user_settings', { p_app_theme: bad })).error, bad).not.toBeNull();
      expect((await pia.client.from('users').update({ app_theme: bad }).eq('auth_id', pia.id)).error, bad).not.toBeNull();
    }
    expect(first(await must(pia.client.rpc('get_my_user_settings'))).app_theme).toBe('synthwave');
    // Signed out: nothing to save.
    expect((await backend.client().rpc('upsert_my_user_settings', { p_app_theme: 'dark' })).error).not.toBeNull();
  });

  it('stores the appearance source switch per user, writable only through its procedure', async () => {
    const { pia, quin } = users;
    expect(first(await must(pia.client.rpc('get_my_server_appearance_preference'))).use_server_theme).toBeNull();
    await must(pia.client.rpc('set_my_server_appearance_preference', { p_use_server_theme: false }));
    expect(first(await must(pia.client.rpc('get_my_server_appearance_preference'))).use_server_theme).toBe(false);
    expect(first(await must(quin.client.rpc('get_my_server_appearance_preference'))).use_server_theme).toBeNull();
    expect((await pia.client.rpc('set_my_server_appearance_preference', { p_use_server_theme: null })).error).not.toBeNull();
    expect((await pia.client.from('users').update({ use_server_theme: true }).eq('auth_id', pia.id)).error).not.toBeNull();
  });
});

describe('custom backgrounds in storage', () => {
  const path = (id: string, name = 'desktop-1700000000000.png') => `${id}/backgrounds/${name}`;

  it('only the platinum owner writes under its own folder; nobody replaces or removes it', async () => {
    const { pia, quin } = users;
    const own = path(pia.id);
    await must(pia.client.storage.from('avatars').upload(own, PNG, { contentType: 'image/png', upsert: true }));

    // Another user can neither write there, nor overwrite, nor remove the owner's object.
    expect((await quin.client.storage.from('avatars').upload(path(pia.id, 'mobile-1.png'), PNG, { contentType: 'image/png' })).error).not.toBeNull();
    expect((await quin.client.storage.from('avatars').upload(own, new Uint8Array([1, 2, 3]), { contentType: 'image/png', upsert: true })).error).not.toBeNull();
    await quin.client.storage.from('avatars').remove([own]);
    const { data } = await quin.client.storage.from('avatars').download(own);
    expect(new Uint8Array(await data!.arrayBuffer())).toEqual(PNG);

    // Below platinum even the owner's own folder is closed; other names under the folder are refused.
    expect((await quin.client.storage.from('avatars').upload(path(quin.id), PNG, { contentType: 'image/png' })).error).not.toBeNull();
    for (const name of ['evil.html', 'backgrounds/desktop-1.svg', 'backgrounds/x/desktop-1.png', 'other/desktop-1.png']) {
      expect((await pia.client.storage.from('avatars').upload(`${pia.id}/${name}`, PNG, { contentType: 'image/png' })).error, name).not.toBeNull();
    }
  });
});

describe('a server published look', () => {
  const address = (bucket: string, rest: string) => `${backend.url}/storage/v1/object/public/${bucket}/${rest}`;

  it('takes known values and own background addresses only, and themes the guild tier unlocks', async () => {
    const { pia, quin } = users;
    const server = (await must(pia.client.from('servers').insert({ display_name: 'Looks' }).select('id').single())) as Row;
    const publish = (look: Row) => pia.client.from('servers').update(look).eq('id', server.id).select('theme_id');
    const good = {
      theme_enabled: true,
      theme_id: 'custom',
      appearance_preferences: {
        backgroundId: 'custom_image',
        accentId: 'pink',
        customBackgroundDesktopUrl: address('server-icons', `${server.id}/background-desktop-17.png`),
        customBackgroundMobileUrl: address('avatars', `${pia.id}/backgrounds/mobile-18.webp`),
        showThemeOnProfile: false,
      },
    };
    expect((await publish(good)).error).toBeNull();

    const hostile: [string, Row][] = [
      ['unknown theme', { theme_id: 'neon' }],
      ['gold theme on stone', { theme_id: 'synthwave' }],
      ['desktop theme on stone', { theme_id: 'native_frosted' }],
      ['unknown accent', { appearance_preferences: { accentId: '#FF0000' } }],
      ['css in a colour id', { appearance_preferences: { panelColorId: 'red; background:url(x)' } }],
      ['number for an id', { appearance_preferences: { fontId: 3 } }],
      ['string for a switch', { appearance_preferences: { showThemeOnProfile: 'yes' } }],
      ['unknown field', { appearance_preferences: { accentId: 'pink', extra: 'x' } }],
      ['not an object', { appearance_preferences: ['pink'] }],
      ['oversized', { appearance_preferences: { backgroundId: 'black', customBackgroundDesktopUrl: address('server-icons', `${server.id}/background-desktop-${'1'.repeat(5000)}.png`) } }],
      ['another user background', { appearance_preferences: { customBackgroundDesktopUrl: address('avatars', `${quin.id}/backgrounds/desktop-1.png`) } }],
      ['another server background', { appearance_preferences: { customBackgroundDesktopUrl: address('server-icons', `${server.id + 1}/background-desktop-1.png`) } }],
      ['script address', { appearance_preferences: { customBackgroundDesktopUrl: 'javascript:alert(1)' } }],
      ['quote in address', { appearance_preferences: { customBackgroundDesktopUrl: `${address('server-icons', `${server.id}/background-desktop-1.png`)}")` } }],
    ];
    for (const [what, look] of hostile) expect((await publish(look)).error, what).not.toBeNull();
    const stored = (await must(admin.from('servers').select('theme_id, appearance_preferences').eq('id', server.id).single())) as Row;
    expect(stored).toEqual({ theme_id: 'custom', appearance_preferences: good.appearance_preferences });

    // Another manager changes one option; the owner's background address kept in the record stays allowed.
    await must(admin.from('server_members').insert({ server_id: server.id, user_id: quin.id, role: 'admin' }));
    const changed = { ...good.appearance_preferences, accentId: 'blue' };
    expect(await must(quin.client.from('servers').update({ appearance_preferences: changed }).eq('id', server.id).select('id'))).toHaveLength(1);

    // A ruby server may publish the gold themes, a diamond one the desktop themes.
    await must(admin.from('servers').update({ server_type: 'ruby', billing_status: 'active' }).eq('id', server.id));
    expect((await publish({ theme_id: 'hakerman' })).error).toBeNull();
    expect((await publish({ theme_id: 'clear' })).error).not.toBeNull();
    await must(admin.from('servers').update({ server_type: 'diamond' }).eq('id', server.id));
    expect((await publish({ theme_id: 'clear' })).error).toBeNull();
  });
});
