import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { memoryStorage, startBackend, type Backend } from './harness';

let backend: Backend;
beforeAll(async () => {
  backend = await startBackend({ refreshReuseInterval: 0 });
});
afterAll(async () => {
  await backend?.stop();
});

const password = 'Correct-horse-9!';
let counter = 0;
const freshEmail = () => `user${Date.now()}${counter++}@example.com`;

/** Follows an e-mail link without a browser: the server answers with a redirect. */
async function follow(link: string) {
  const res = await fetch(link, { redirect: 'manual' });
  expect(res.status).toBe(303);
  const location = new URL(res.headers.get('location')!);
  return {
    location,
    query: Object.fromEntries(location.searchParams),
    fragment: Object.fromEntries(new URLSearchParams(location.hash.slice(1))),
  };
}

async function signUpConfirmed(email: string, username: string) {
  const c = backend.client();
  const { error } = await c.auth.signUp({
    email,
    password,
    options: { data: { username, display_name: `Name ${username}`, age_range: '18_plus', marketing_emails_enabled: true } },
  });
  expect(error).toBeNull();
  const mail = await backend.lastMail(email, 'Confirm your signup');
  await follow(mail.links[0]);
  const { data, error: e2 } = await c.auth.signInWithPassword({ email, password });
  expect(e2).toBeNull();
  return { client: c, session: data.session!, user: data.user! };
}

describe('sign-up, confirmation and sessions', () => {
  it('confirms by e-mail link, signs in, refreshes, and reads and updates only its own users row', async () => {
    const email = freshEmail();
    const c = backend.client();
    const redirect = `${backend.url}/auth/callback?redirectTo=%2F(shell)`;
    const { data: up, error } = await c.auth.signUp({
      email,
      password,
      options: {
        emailRedirectTo: redirect,
        data: { username: 'Alice_1', display_name: ' Alice ', age_range: '18_plus', marketing_emails_enabled: false },
      },
    });
    expect(error).toBeNull();
    expect(up.session).toBeNull();
    expect(up.user?.email).toBe(email);

    // No session before the address is verified.
    const early = await c.auth.signInWithPassword({ email, password });
    expect(early.error?.message).toBe('Email not confirmed');

    const mail = await backend.lastMail(email, 'Confirm your signup');
    const { location, fragment } = await follow(mail.links[0]);
    expect(location.origin + location.pathname).toBe(`${backend.url}/auth/callback`);
    expect(location.searchParams.get('redirectTo')).toBe('/(shell)');
    expect(fragment.type).toBe('signup');
    expect(fragment.access_token).toBeTruthy();
    expect(fragment.refresh_token).toBeTruthy();

    // The link is single-use.
    const again = await follow(mail.links[0]);
    expect(again.fragment.error_code).toBe('otp_expired');

    const { data: signedIn, error: e2 } = await c.auth.signInWithPassword({ email, password });
    expect(e2).toBeNull();
    const session = signedIn.session!;
    expect(session.expires_at).toBeGreaterThan(Date.now() / 1000);
    await c.auth.setSession({ access_token: session.access_token, refresh_token: session.refresh_token });

    const { data: refreshed, error: e3 } = await c.auth.refreshSession();
    expect(e3).toBeNull();
    expect(refreshed.session!.refresh_token).not.toBe(session.refresh_token);

    const { data: me } = await c.auth.getUser();
    expect(me.user?.id).toBe(up.user!.id);

    // The row was created by the Backend from the sign-up metadata.
    const { data: row, error: e4 } = await c.from('users').select('*').eq('auth_id', me.user!.id).single();
    expect(e4).toBeNull();
    expect(row).toMatchObject({
      email,
      username: 'alice_1',
      display_name: 'Alice',
      age_range: '18_plus',
      nsfw_enabled: false,
      marketing_emails_enabled: false,
      marketing_emails_opted_in_source: null,
    });
    expect(row.marketing_emails_unsubscribed_at).not.toBeNull();

    const { data: updated, error: e5 } = await c
      .from('users')
      .update({ presence: 'online', status_message: 'hi' })
      .eq('auth_id', me.user!.id)
      .select('presence, status_message')
      .single();
    expect(e5).toBeNull();
    expect(updated).toEqual({ presence: 'online', status_message: 'hi' });

    // Backend-kept columns are not writable by the user.
    const { error: e6 } = await c.from('users').update({ token_balance: 1_000_000 }).eq('auth_id', me.user!.id);
    expect(e6?.code).toBe('42501');
  });

  it("hides another user's row and private columns but shows public profiles", async () => {
    const a = await signUpConfirmed(freshEmail(), `pa${counter}`);
    const bEmail = freshEmail();
    const bName = `pb${counter}`;
    const b = await signUpConfirmed(bEmail, bName);

    const { data: other, error } = await a.client.from('users').select('email, token_balance').eq('auth_id', b.user.id);
    expect(error).toBeNull();
    expect(other).toEqual([]);

    const { data: profile } = await a.client.from('user_profiles').select('*').eq('auth_id', b.user.id).single();
    expect(profile.username).toBe(bName);
    expect(profile).not.toHaveProperty('email');
    expect(profile).not.toHaveProperty('token_balance');

    const { error: e2 } = await a.client.from('users').update({ status_message: 'pwned' }).eq('auth_id', b.user.id);
    expect(e2).toBeNull();
    const { data: bRow } = await b.client.from('users').select('status_message').eq('auth_id', b.user.id).single();
    expect(bRow!.status_message).toBeNull();

    // Without a session, nobody reads users; the sign-up pre-checks answer yes/no.
    const anon = backend.client();
    const { error: e3 } = await anon.from('users').select('email');
    expect(e3?.code).toBe('42501');
    const plus = bEmail.replace('@', '+tag@').toUpperCase();
    expect((await anon.rpc('signup_email_in_use', { p_email: plus })).data).toBe(true);
    expect((await anon.rpc('signup_email_in_use', { p_email: 'nobody@example.com' })).data).toBe(false);
    expect((await anon.rpc('signup_username_in_use', { p_username: bName.toUpperCase() })).data).toBe(true);
    expect((await anon.rpc('lookup_login_email_by_username', { p_username: bName.toUpperCase() })).data).toBe(bEmail);
  });

  it('reports the sign-in and sign-up errors the client shows', async () => {
    const email = freshEmail();
    await signUpConfirmed(email, `er${counter}`);
    const c = backend.client();
    const cases: Array<[Promise<{ error: any }>, string]> = [
      [c.auth.signInWithPassword({ email, password: 'wrong-password' }), 'Invalid login credentials'],
      [c.auth.signInWithPassword({ email: 'nobody@example.com', password }), 'Invalid login credentials'],
      [c.auth.signUp({ email, password }), 'User already registered'],
      [c.auth.signUp({ email: 'not-an-address', password }), 'Unable to validate email address: invalid format'],
      [c.auth.refreshSession({ refresh_token: 'bogus' } as any), 'Invalid Refresh Token: Refresh Token Not Found'],
    ];
    for (const [call, message] of cases) expect((await call).error?.message).toBe(message);

  });

  it('ends the whole session when a rotated refresh token is presented again', async () => {
    const { client, session } = await signUpConfirmed(freshEmail(), `rt${counter}`);
    const first = await client.auth.refreshSession({ refresh_token: session.refresh_token });
    expect(first.error).toBeNull();
    await new Promise((r) => setTimeout(r, 1100));
    const reused = await client.auth.refreshSession({ refresh_token: session.refresh_token });
    expect(reused.error?.message).toContain('Invalid Refresh Token');
    // The newer token of the same session is gone as well.
    const newer = await backend.client().auth.refreshSession({ refresh_token: first.data.session!.refresh_token });
    expect(newer.error?.message).toBe('Invalid Refresh Token: Refresh Token Not Found');
  });

  it('signs out with local, others and global scopes', async () => {
    const email = freshEmail();
    const one = await signUpConfirmed(email, `so${counter}`);
    const sessions = [];
    for (let i = 0; i < 3; i++) {
      const c = backend.client();
      const { data } = await c.auth.signInWithPassword({ email, password });
      sessions.push({ c, s: data.session! });
    }
    const alive = async (s: { refresh_token: string }) =>
      !(await backend.client().auth.refreshSession({ refresh_token: s.refresh_token })).error;

    await sessions[0].c.auth.signOut({ scope: 'local' });
    expect(await alive(sessions[0].s)).toBe(false);
    expect((await sessions[1].c.auth.getUser()).data.user).not.toBeNull();

    const { data: s1 } = await sessions[1].c.auth.refreshSession();
    await sessions[1].c.auth.signOut({ scope: 'others' });
    expect(await alive(sessions[2].s)).toBe(false);
    expect(await alive(one.session)).toBe(false);
    expect(await alive(s1.session!)).toBe(true);

    const { data: again } = await backend.client().auth.signInWithPassword({ email, password });
    const c = backend.client();
    await c.auth.setSession({ access_token: again.session!.access_token, refresh_token: again.session!.refresh_token });
    await c.auth.signOut({ scope: 'global' });
    expect(await alive(again.session!)).toBe(false);
  });
});

describe('links: recovery, PKCE and e-mail change', () => {
  it('recovers a password through the implicit link', async () => {
    const email = freshEmail();
    await signUpConfirmed(email, `rc${counter}`);
    const c = backend.client();
    const { error } = await c.auth.resetPasswordForEmail(email, { redirectTo: `${backend.url}/auth/callback?mode=recovery` });
    expect(error).toBeNull();
    // Unknown addresses get the same answer and no mail.
    expect((await c.auth.resetPasswordForEmail('ghost@example.com')).error).toBeNull();
    expect(await backend.mailbox('ghost@example.com')).toEqual([]);

    const mail = await backend.lastMail(email, 'Reset your password');
    const { location, fragment } = await follow(mail.links[0]);
    expect(location.searchParams.get('mode')).toBe('recovery');
    expect(fragment.type).toBe('recovery');
    const { error: e2 } = await c.auth.setSession({ access_token: fragment.access_token, refresh_token: fragment.refresh_token });
    expect(e2).toBeNull();
    const newPassword = 'Another-horse-42!';
    expect((await c.auth.updateUser({ password: newPassword, data: { password_upgraded_v2: true } })).error).toBeNull();
    expect((await c.auth.updateUser({ password: newPassword })).error?.message).toBe(
      'New password should be different from the old password.',
    );
    expect((await backend.client().auth.signInWithPassword({ email, password })).error?.message).toBe('Invalid login credentials');
    const { data, error: e3 } = await backend.client().auth.signInWithPassword({ email, password: newPassword });
    expect(e3).toBeNull();
    expect(data.user?.user_metadata.password_upgraded_v2).toBe(true);
  });

  it('exchanges a PKCE code from the sign-up link for a session, once, with the right verifier only', async () => {
    const email = freshEmail();
    const storage = memoryStorage();
    const c = backend.client({ auth: { flowType: 'pkce', storage } });
    const { error } = await c.auth.signUp({ email, password, options: { emailRedirectTo: `${backend.url}/auth/callback` } });
    expect(error).toBeNull();
    const { query, fragment } = await follow((await backend.lastMail(email)).links[0]);
    expect(fragment.access_token).toBeUndefined();
    expect(query.code).toBeTruthy();

    // Another client without the verifier cannot use the code.
    const thief = backend.client({ auth: { flowType: 'pkce', storage: memoryStorage() } });
    const stolen = await thief.auth.exchangeCodeForSession(query.code);
    expect(stolen.error).not.toBeNull();

    const { data, error: e2 } = await c.auth.exchangeCodeForSession(query.code);
    expect(e2).toBeNull();
    expect(data.session?.user.email).toBe(email);
    expect(data.user?.email_confirmed_at).toBeTruthy();
    const replay = await backend.client({ auth: { flowType: 'pkce', storage } }).auth.exchangeCodeForSession(query.code);
    expect(replay.error).not.toBeNull();
  });

  it('recovers with PKCE and reports the recovery redirect type', async () => {
    const email = freshEmail();
    await signUpConfirmed(email, `pk${counter}`);
    const storage = memoryStorage();
    const c = backend.client({ auth: { flowType: 'pkce', storage } });
    await c.auth.resetPasswordForEmail(email, { redirectTo: `${backend.url}/auth/callback?mode=recovery` });
    const { query } = await follow((await backend.lastMail(email, 'Reset your password')).links[0]);
    const events: string[] = [];
    c.auth.onAuthStateChange((e) => void events.push(e));
    const { data, error } = await c.auth.exchangeCodeForSession(query.code);
    expect(error).toBeNull();
    expect(data.session).not.toBeNull();
    expect(events).toContain('PASSWORD_RECOVERY');
  });

  it('changes the e-mail only after both addresses confirm, and resends sign-up mail', async () => {
    const email = freshEmail();
    const { client, user } = await signUpConfirmed(email, `ec${counter}`);
    const next = freshEmail();
    const { data, error } = await client.auth.updateUser({ email: next });
    expect(error).toBeNull();
    expect(data.user!.new_email).toBe(next);
    const toOld = await backend.lastMail(email, 'Confirm email change');
    const toNew = await backend.lastMail(next, 'Confirm email change');

    const first = await follow(toOld.links[0]);
    expect(first.fragment.message).toContain('Confirmation link accepted');
    expect((await client.auth.getUser()).data.user?.email).toBe(email);
    const second = await follow(toNew.links[0]);
    expect(second.fragment.type).toBe('email_change');
    expect((await client.auth.getUser()).data.user?.email).toBe(next);
    const { data: row } = await client.from('users').select('email').eq('auth_id', user.id).single();
    expect(row!.email).toBe(next);

    // Resend for an unconfirmed sign-up issues a new link; once one link confirms, the others are spent.
    const pending = freshEmail();
    await backend.client().auth.signUp({ email: pending, password });
    const oldLink = (await backend.lastMail(pending)).links[0];
    expect((await backend.client().auth.resend({ type: 'signup', email: pending })).error).toBeNull();
    const mails = await backend.mailbox(pending);
    expect(mails).toHaveLength(2);
    expect((await follow(mails[1].links[0])).fragment.type).toBe('signup');
    expect((await follow(oldLink)).fragment.error_code).toBe('otp_expired');
    expect((await backend.client().auth.signInWithPassword({ email: pending, password })).error).toBeNull();
  });

  it('ignores redirect targets outside the allowed origins', async () => {
    const email = freshEmail();
    await backend.client().auth.signUp({ email, password, options: { emailRedirectTo: 'https://evil.example/steal' } });
    const { location } = await follow((await backend.lastMail(email)).links[0]);
    expect(location.origin).toBe(backend.url);
  });
});
