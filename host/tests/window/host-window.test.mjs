// The real host in a real window (under Xvfb in CI), driven through its engine's DevTools port and
// observed from outside through the X server.
import assert from 'node:assert/strict';
import { execFileSync, spawn, spawnSync } from 'node:child_process';
import { chmodSync, existsSync, mkdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { Session, appOrigin, bundleEntry, hostBinary, newProfile, sleep, waitFor, xprobe } from './devtools.mjs';

test('command line: --version and --lookup', () => {
  assert.equal(execFileSync(hostBinary, ['--version'], { encoding: 'utf8' }), 'Halvane 0.0.17\n');
  const lookup = (p) => execFileSync(hostBinary, ['--lookup', p], { encoding: 'utf8' }).trim().split('\t');
  assert.deepEqual(lookup('/tiers').slice(0, 2), ['/tiers.html', 'text/html; charset=utf-8']);
  assert.deepEqual(lookup('/invite/[code].html')[0], '/invite/[code].html');
  assert.deepEqual(lookup('/invite/x7Kq2')[0], '/index.html');
  assert.deepEqual(lookup('/manifest.webmanifest').slice(0, 2), ['/manifest.webmanifest', 'application/manifest+json']);
  assert.deepEqual(lookup('/favicon.ico').slice(0, 2), ['/favicon.ico', 'image/x-icon']);
  assert.ok(Number(lookup('/index.html')[2]) > 0);
  assert.equal(spawnSync(hostBinary, ['--bogus']).status, 2);
});

test('web storage lives in the profile directory and survives a restart', async () => {
  const profile = newProfile();
  try {
    let s = await Session.start({ profile, keepProfile: true });
    try {
      await waitFor('the entry page', () => s.run('return document.readyState === "complete"'));
      await s.run('localStorage.setItem("halvane.test.v1", "kept"); indexedDB.open("halvane-test", 1);');
      await sleep(1500);  // local storage is written to disk asynchronously
    } finally {
      await s.stop();
    }
    assert.ok(existsSync(join(profile, 'engine')));
    s = await Session.start({ profile, keepProfile: true });
    try {
      await waitFor('the entry page', () => s.run('return document.readyState === "complete"'));
      assert.equal(await s.run('return localStorage.getItem("halvane.test.v1")'), 'kept');
    } finally {
      await s.stop();
    }
  } finally {
    rmSync(profile, { recursive: true, force: true });
  }
});

test('until the first page load the window holds only a placeholder, then the app appears focused', async () => {
  const profile = newProfile();
  // Holds the first load back until SIGUSR1: the engine's window exists, the app is not loaded.
  const host = spawn(hostBinary, ['--automation'], {
    env: { ...process.env, HALVANE_PROFILE_DIR: profile, HALVANE_TEST_HOLD_FIRST_LOAD: '1' },
    stdio: ['ignore', 'inherit', 'pipe'],
  });
  let stderr = '';
  host.stderr.on('data', (d) => (stderr += d));
  const portFile = join(profile, 'engine', 'DevToolsActivePort');
  const pages = async () => {
    const port = readFileSync(portFile, 'utf8').split('\n')[0];
    return (await (await fetch(`http://127.0.0.1:${port}/json/list`)).json()).filter((t) => t.type === 'page');
  };
  try {
    await waitFor('the host window to exist', () => {
      if (host.exitCode !== null) throw new Error(`host exited with ${host.exitCode}: ${stderr}`);
      return existsSync(portFile) && xprobe('state', host.pid).found;
    }, 60000, 25);
    await sleep(1000);
    const early = await pages();
    assert.equal(early.length, 1);
    assert.match(early[0].url, /^data:text\/html,/);
    assert.equal(early[0].title, 'Halvane');
    host.kill('SIGUSR1');
    await waitFor('the entry page', async () => (await pages())[0]?.url.startsWith(appOrigin), 30000);
    assert.equal(xprobe('state', host.pid).mapped, true);
    await waitFor('the window to have the focus', () => xprobe('state', host.pid).focused, 10000);
  } finally {
    host.kill();
    await new Promise((r) => (host.exitCode !== null ? r() : host.once('exit', r)));
    rmSync(profile, { recursive: true, force: true });
  }
});

describe('host under DevTools', () => {
  let s;
  let pid;
  const fakeBin = join(newProfile(), 'bin');
  const opened = join(fakeBin, 'opened.txt');
  before(async () => {
    // Nothing listens on the discard port: update checks fail fast. Links go to a recording xdg-open.
    mkdirSync(fakeBin, { recursive: true });
    writeFileSync(join(fakeBin, 'xdg-open'), `#!/bin/sh\nprintf '%s\\n' "$@" >> '${opened}'\n`);
    chmodSync(join(fakeBin, 'xdg-open'), 0o755);
    s = await Session.start({
      env: { HALVANE_UPDATE_ENDPOINT: 'http://127.0.0.1:9/downloads/latest.json', PATH: `${fakeBin}:${process.env.PATH}` },
    });
    pid = s.hostPid();
    await waitFor('the entry page', () => s.run('return document.readyState === "complete"'));
  });
  after(async () => s && (await s.stop()));

  const pageState = () =>
    s.run(`return {
      platform: window.__HALVANE_DESKTOP_PLATFORM__ ?? null,
      body: document.body.style.backgroundColor,
      visibility: document.visibilityState,
      focus: document.hasFocus(),
    }`);

  test('the page global and get_desktop_platform_info agree', async () => {
    const { platform } = await pageState();
    const info = await s.invoke('get_desktop_platform_info');
    assert.deepEqual(info, { ok: true, value: { family: 'desktop', os: 'linux' } });
    assert.deepEqual(platform, info.value);
    assert.deepEqual((await s.invoke('get_desktop_platform_info')).value, info.value);
  });

  test('after the page load the window is visible and focused', async () => {
    const page = await pageState();
    assert.equal(page.visibility, 'visible');
    assert.equal(page.focus, true);
    assert.equal((await s.invoke('plugin:window|is_visible')).value, true);
    assert.deepEqual(xprobe('state', pid).mapped, true);
    assert.deepEqual(xprobe('state', pid).focused, true);
  });

  test('the access list refuses process control and lets the updater through', async () => {
    assert.deepEqual(await s.invoke('plugin:process|restart'), {
      ok: false,
      value: 'plugin:process|restart not allowed by the access list',
    });
    assert.deepEqual(await s.invoke('plugin:process|exit', { code: 0 }), {
      ok: false,
      value: 'plugin:process|exit not allowed by the access list',
    });
    // Granted: the call reaches the updater plugin, which answers its own error.
    assert.deepEqual(await s.invoke('plugin:updater|check'), {
      ok: false,
      value: "could not fetch the release description: Couldn't connect to server",
    });
    assert.deepEqual(await s.invoke('frobnicate'), { ok: false, value: 'unknown command: frobnicate' });
    assert.equal((await s.invoke('plugin:app|version')).value, '0.0.17');
  });

  test('set_desktop_window_theme re-runs the page script for "clear" and not for other themes', async () => {
    // The theme tests run on a static page of the embedded content: the client would send its own theme.
    await s.navigate(`${appOrigin}/privacy.html`);
    await waitFor('the static page', () => s.run('return document.readyState === "complete" && document.title.startsWith("Privacy")'));
    // Scrub what the page script sets, and wait until no late page-load event undoes it.
    const scrub = 'delete window.__HALVANE_DESKTOP_PLATFORM__; document.body.style.backgroundColor = "red";';
    await waitFor('a quiet page', async () => {
      await s.run(scrub);
      await sleep(300);
      const p = await pageState();
      return p.platform === null && p.body === 'red';
    }, 15000);
    assert.deepEqual(await s.invoke('set_desktop_window_theme', { theme: 'synthwave' }), { ok: true, value: null });
    let page = await pageState();
    assert.equal(page.platform, null);
    assert.equal(page.body, 'red');

    assert.deepEqual(await s.invoke('set_desktop_window_theme', { theme: 'clear' }), { ok: true, value: null });
    page = await waitFor('the page script', async () => {
      const p = await pageState();
      return p.platform && p;
    }, 10000);
    assert.deepEqual(page.platform, { family: 'desktop', os: 'linux' });
    assert.equal(page.body, 'transparent');
  });

  test('messages that did not come through the bridge script are refused', async () => {
    await s.invoke('set_desktop_window_theme', { theme: 'clear' });
    // Every frame gets the engine's binding; what a frame posts lacks the bridge's token, so nothing runs.
    await s.run(`const f = document.createElement('iframe');
      f.srcdoc = '<p>frame</p>';
      document.body.append(f);
      await new Promise((r) => (f.onload = r));
      f.contentWindow.__halvane_host_post(JSON.stringify({ id: 1, cmd: 'set_desktop_window_theme', args: { theme: 'native_frosted' } }));
      f.remove();`);
    await s.invoke('get_desktop_platform_info');  // handled after the forged message
    assert.equal(xprobe('state', pid).blur, false);
    await s.invoke('set_desktop_window_theme', { theme: 'native_frosted' });
    assert.equal(xprobe('state', pid).blur, true);
  });

  test('choosing the frosted theme in the appearance settings sends "native_frosted" to the host', async () => {
    // The client's appearance section on a static page of the embedded content with the page shell's bridge
    // script, so no other client code runs.
    const bundle = await bundleEntry('host/tests/window/appearance-entry.tsx', 'HalvaneAppearance');
    await s.navigate(`${appOrigin}/privacy.html`);
    await waitFor('the static page', () => s.run('return document.readyState === "complete" && document.title.startsWith("Privacy")'));
    await s.invoke('set_desktop_window_theme', { theme: 'dark' });
    assert.equal(xprobe('state', pid).blur, false);
    await s.run(`await new Promise((resolve, reject) => {
      const script = Object.assign(document.createElement('script'), { src: '/halvane-bridge.js', onload: resolve, onerror: reject });
      document.head.appendChild(script);
    });`);
    await s.run(`localStorage.clear(); ${bundle}; window.HalvaneAppearance.mount();`);
    const card = (id) => `document.querySelector('#appearance-test [data-theme-card="${id}"]')`;
    await waitFor('the theme cards', () => s.run(`return !!${card('native_frosted')} && !${card('native_frosted')}.disabled`));

    await s.run(`${card('native_frosted')}.click()`);
    await waitFor('the frosted backdrop', () => xprobe('state', pid).blur, 10000);
    assert.equal(await s.run('return document.documentElement.getAttribute("data-halvane-theme")'), 'native_frosted');

    // Any other theme takes the backdrop away again.
    await s.run(`${card('dark')}.click()`);
    await waitFor('the plain backdrop', () => !xprobe('state', pid).blur, 10000);
  });

  test('the stored theme is applied again on focus changes and reloads', async () => {
    // "native_frosted" puts the blur-behind hint on the window; any other theme takes it off.
    await s.invoke('set_desktop_window_theme', { theme: 'native_frosted' });
    assert.equal(xprobe('state', pid).blur, true);
    await s.invoke('set_desktop_window_theme', { theme: 'Native_Frosted' });
    assert.equal(xprobe('state', pid).blur, false);
    await s.invoke('set_desktop_window_theme', { theme: 'native_frosted' });

    // Focus lost, then regained: each change re-applies the stored "native_frosted".
    xprobe('unblur', pid);
    assert.equal(xprobe('state', pid).blur, false);
    xprobe('focus-none');
    await waitFor('re-application on focus loss', () => xprobe('state', pid).blur, 10000);
    xprobe('unblur', pid);
    xprobe('focus', pid);
    await waitFor('re-application on focus gain', () => xprobe('state', pid).blur, 10000);

    // A reload shows and focuses the window again and re-applies the stored theme.
    xprobe('unblur', pid);
    xprobe('focus-none');
    await sleep(200);
    xprobe('unblur', pid);
    await s.refresh();
    await waitFor('the reloaded page', () => s.run('return document.readyState === "complete"'));
    await waitFor('re-application on reload', () => xprobe('state', pid).blur, 10000);
    await waitFor('focus after reload', () => xprobe('state', pid).focused, 10000);
    assert.deepEqual((await pageState()).platform, { family: 'desktop', os: 'linux' });

    // "clear" is stored too: a focus change now takes an outside blur hint away again.
    await s.invoke('set_desktop_window_theme', { theme: 'clear' });
    assert.equal(xprobe('state', pid).blur, false);
    xprobe('blur', pid);
    xprobe('focus-none');
    await waitFor('"clear" re-applied on focus loss', () => !xprobe('state', pid).blur, 10000);
    xprobe('focus', pid);
  });

  test('the embedded content is served with its lookup fallbacks and content types', async () => {
    const served = await s.run(`
      const get = async (p) => { const r = await fetch(p); return { status: r.status, type: r.headers.get('content-type'), text: await r.text() }; };
      const out = {};
      for (const p of ['/tiers', '/tiers.html', '/index.html', '/invite/x7Kq2', '/invite/[code].html', '/manifest.webmanifest', '/favicon.ico', '/no/such/page'])
        out[p] = await get(p);
      out.secure = isSecureContext && typeof crypto.subtle === 'object';
      out.digest = [...new Uint8Array(await crypto.subtle.digest('SHA-256', new TextEncoder().encode('abc')))].slice(0, 4);
      out.quota = (await navigator.storage.estimate()).quota;
      out.idb = await new Promise((resolve) => {
        const req = indexedDB.open('halvane-window-test', 1);
        req.onupgradeneeded = () => req.result.createObjectStore('s');
        req.onsuccess = () => { req.result.close(); resolve('open'); };
        req.onerror = () => resolve(String(req.error));
      });
      return out;`);
    assert.equal(served['/tiers'].text, served['/tiers.html'].text);
    assert.match(served['/tiers'].type, /^text\/html/);
    assert.equal(served['/invite/x7Kq2'].text, served['/index.html'].text);
    assert.equal(served['/no/such/page'].text, served['/index.html'].text);
    assert.match(served['/invite/[code].html'].text, /data-prerender="redirect"/);
    assert.equal(served['/manifest.webmanifest'].type, 'application/manifest+json');
    assert.equal(JSON.parse(served['/manifest.webmanifest'].text).name, 'Halvane');
    assert.equal(served['/favicon.ico'].type, 'image/x-icon');
    // The scheme is a secure context with the storage features the client needs.
    assert.equal(served.secure, true);
    assert.deepEqual(served.digest, [0xba, 0x78, 0x16, 0xbf]);
    assert.ok(served.quota > 0);
    assert.equal(served.idb, 'open');
  });

  test('only the app origin runs scripts; web links open in the browser, other pages not at all', async () => {
    rmSync(opened, { force: true });
    const outcome = await s.run(`
      const load = (el) => new Promise((r) => { el.onload = () => r('loaded'); el.onerror = () => r('blocked'); document.head.append(el); });
      const script = document.createElement('script');
      script.src = 'https://example.com/x.js';
      const own = document.createElement('script');
      own.src = '/halvane-bridge.js';
      const frame = document.createElement('iframe');
      frame.src = 'https://example.com/frame';
      document.body.append(frame);
      await new Promise((r) => setTimeout(r, 1000));
      let frameAt;
      try { frameAt = frame.contentWindow.location.href; } catch { frameAt = 'another origin'; }
      frame.remove();
      return { foreign: await load(script), own: await load(own), frameAt };`);
    // The frame's navigation never happened: it is still the empty document of the page's own origin.
    assert.deepEqual(outcome, { foreign: 'blocked', own: 'loaded', frameAt: 'about:blank' });
    const before = await s.run('return location.href');
    await s.run(`location.href = 'https://example.com/a?b=c'`);
    await waitFor('xdg-open', () => existsSync(opened), 10000);
    await s.run(`window.open('mailto:someone@example.com')`);
    await waitFor('the second link', () => readFileSync(opened, 'utf8').split('\n').length > 2, 10000);
    assert.deepEqual(readFileSync(opened, 'utf8').trim().split('\n'), ['https://example.com/a?b=c', 'mailto:someone@example.com']);
    assert.equal(await s.run('return location.href'), before);
    const { targetInfos } = await s.devtools.send('Target.getTargets');
    assert.equal(targetInfos.filter((t) => t.type === 'page').length, 1, 'no second window');
  });

  test('a loopback call with an encoded-frame transform exchanges encrypted audio', async () => {
    const call = readFileSync(new URL('./loopback-call.js', import.meta.url), 'utf8');
    const r = await s.run(`return await (${call})(3000)`);
    assert.ok(r.encrypted > 20, JSON.stringify(r));
    assert.ok(r.decrypted > 20, JSON.stringify(r));
    assert.equal(r.rejected, 0);
    assert.ok(r.packetsReceived >= r.decrypted * 0.8, JSON.stringify(r));
    // Calls may use the microphone and camera without a prompt.
    assert.deepEqual(
      await s.run(`return Promise.all(['microphone', 'camera'].map(async (name) => (await navigator.permissions.query({ name })).state))`),
      ['granted', 'granted'],
    );
  });

  // Last: the dialog stays open until the host goes.
  test('a download asks where to save in a native save dialog', async () => {
    assert.ok(!xprobe('windows', pid).includes('Save File'));
    await s.run(`const link = document.createElement('a');
      link.href = URL.createObjectURL(new Blob(['attachment bytes'], { type: 'text/plain' }));
      link.download = 'notes.txt';
      document.body.append(link);
      link.click();
      link.remove();`);
    await waitFor('the save dialog', () => xprobe('windows', pid).includes('Save File'), 20000, 200);
  });
});
