// Self-update of the real host against the local update server: releases are archives of the host
// signed with Debian's minisign, the built-in key is the build tree's development key.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { chmodSync, copyFileSync, existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, readlinkSync, rmSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { publishRelease, serveUpdates } from '../../../scripts/update-server.mjs';
import { Session, bundleEntry, hostBinary, root, waitFor, xprobe } from './devtools.mjs';

const nextHost = join(root, 'build/host/halvane-next');  // the same host, version 0.0.18
const devKey = join(root, 'build/update-key/halvane-dev.key');

// The header's update badge on the client's real updater and wrappers, bundled for the host's page.
const bundleBadge = () => bundleEntry('host/tests/window/update-badge-entry.tsx', 'HalvaneUpdateBadge');

/** Live processes running `exe`. */
function processesOf(exe) {
  return readdirSync('/proc')
    .filter((p) => /^\d+$/.test(p))
    .map(Number)
    .filter((p) => {
      try {
        return readlinkSync(`/proc/${p}/exe`) === exe && !readFileSync(`/proc/${p}/stat`, 'utf8').includes(') Z ');
      } catch {
        return false;
      }
    });
}

describe('self-update', { skip: !existsSync(nextHost) && 'build/host/halvane-next is not built' }, () => {
  let dir, app, updates, server, otherKey, wrapper, status;

  before(async () => {
    dir = mkdtempSync(join(tmpdir(), 'halvane-update-'));
    // The installed host lives in a directory of its own, run through a wrapper that keeps its exit code.
    mkdirSync(join(dir, 'app'));
    app = join(dir, 'app', 'halvane');
    copyFileSync(hostBinary, app);
    chmodSync(app, 0o755);
    status = join(dir, 'exit-status');
    wrapper = join(dir, 'run-host.sh');
    writeFileSync(wrapper, `#!/bin/sh\n"${app}" "$@"\necho $? > "${status}"\n`);
    chmodSync(wrapper, 0o755);
    execFileSync('minisign', ['-G', '-W', '-p', join(dir, 'other.pub'), '-s', join(dir, 'other.key')], { stdio: 'ignore' });
    otherKey = join(dir, 'other.key');
    updates = join(dir, 'updates');
    server = await serveUpdates(updates);
  });

  after(async () => {
    for (const pid of processesOf(app)) {
      try {
        process.kill(pid, 'SIGKILL');
      } catch {}
    }
    await server?.close();
    rmSync(dir, { recursive: true, force: true });
  });

  const start = () =>
    Session.start({ binary: wrapper, host: app, env: { HALVANE_UPDATE_ENDPOINT: `${server.url}/downloads/latest.json` } });
  const publish = (host, version, secretKey) => publishRelease({ dir: updates, host, version, secretKey, baseUrl: server.url });
  const version = () => execFileSync(app, ['--version'], { encoding: 'utf8' }).trim();

  test('a download cut short and answers that are no release leave the host running as it was', async () => {
    const s = await start();
    try {
      await waitFor('the entry page', () => s.run('return document.readyState === "complete"'));
      // A download cut short.
      publish(nextHost, '0.0.18', devKey);
      const description = JSON.parse(readFileSync(join(updates, 'latest.json'), 'utf8'));
      const cut = createServer((req, res) => {
        res.writeHead(200, { 'Content-Length': 1000000 });
        res.write(Buffer.alloc(1000));
        setTimeout(() => res.destroy(), 50);
      });
      await new Promise((r) => cut.listen(0, '127.0.0.1', r));
      description.platforms['linux-x86_64'].url = `http://127.0.0.1:${cut.address().port}/downloads/release.tar.gz`;
      writeFileSync(join(updates, 'latest.json'), JSON.stringify(description));
      const handle = await s.invoke('plugin:updater|check');
      assert.equal(handle.value.version, '0.0.18');
      assert.equal(handle.value.currentVersion, '0.0.17');
      const cutShort = await s.invoke('plugin:updater|download_and_install', { rid: handle.value.rid });
      cut.closeAllConnections();
      cut.close();
      assert.equal(cutShort.ok, false);
      assert.match(cutShort.value, /^could not download the update: /);

      // Answers that are no release description.
      const answers = [
        ['{"version": "0.0.18", "platforms": {', 'the release description is not a JSON object'],
        [JSON.stringify({ ...description, platforms: { 'windows-x86_64': description.platforms['linux-x86_64'] } }),
          'the release has no entry for platform linux-x86_64'],
      ];
      for (const [text, error] of answers) {
        writeFileSync(join(updates, 'latest.json'), text);
        assert.deepEqual(await s.invoke('plugin:updater|check'), { ok: false, value: error });
      }
      rmSync(join(updates, 'latest.json'));
      assert.deepEqual(await s.invoke('plugin:updater|check'), {
        ok: false,
        value: 'could not fetch the release description: the update server answered HTTP 404',
      });

      assert.equal(version(), 'Halvane 0.0.17');
      assert.deepEqual(processesOf(app), [s.hostPid()]);
      assert.equal(xprobe('state', s.hostPid()).mapped, true);
      assert.deepEqual((await s.invoke('get_desktop_platform_info')).ok, true);
    } finally {
      await s.stop();
    }
  });

  test('the badge: no update at the same version; another key never installs; the built-in key installs and restarts', async () => {
    const bundle = await bundleBadge();
    rmSync(status, { force: true });
    const s = await start();
    const oldPid = s.hostPid();
    try {
      await waitFor('the entry page', () => s.run('return document.readyState === "complete"'));
      await s.run(bundle);
      await s.run(`window.__warnings = []; const warn = console.warn;
        console.warn = (...args) => { window.__warnings.push(String(args[0])); warn(...args); };`);
      const badge = () =>
        s.run(`const b = document.querySelector('#update-badge-test button');
          return b && { text: b.textContent, label: b.getAttribute('aria-label'), disabled: b.disabled,
                        status: window.updater.getState().status };`);
      const mount = () =>
        s.run(`document.getElementById("update-badge-test")?.remove();
          window.updater = window.HalvaneUpdateBadge.mount();
          window.statuses = [];
          window.updater.subscribe(() => window.statuses.push(window.updater.getState().status));`);
      // The first check has run: it started ("checking") and ended.
      const settled = () =>
        waitFor('the check', () => s.run('return statuses.includes("checking") && updater.getState().status !== "checking"'), 30000);
      const press = async () => {
        await s.run(`document.querySelector('#update-badge-test button').click()`);
      };

      publish(hostBinary, '0.0.17', devKey);
      await mount();
      await settled();
      assert.equal(await s.run('return window.updater.getState().status'), 'idle');
      assert.equal(await badge(), null);

      publish(nextHost, '0.0.18', otherKey);
      await mount();
      await settled();
      assert.deepEqual(await badge(), { text: 'Update 0.0.18', label: 'Install Halvane update 0.0.18', disabled: false, status: 'available' });
      await press();
      await waitFor('the badge to come back', () => s.run('return window.__warnings.includes("Could not install desktop update")'), 60000);
      assert.deepEqual(await badge(), { text: 'Update 0.0.18', label: 'Install Halvane update 0.0.18', disabled: false, status: 'available' });
      assert.equal(version(), 'Halvane 0.0.17');

      publish(nextHost, '0.0.18', devKey);
      await mount();
      await settled();
      assert.equal((await badge()).text, 'Update 0.0.18');
      await press().catch(() => {});  // the host may go away while answering
      await waitFor('the old host to end', () => existsSync(status), 60000, 100);
      assert.equal(readFileSync(status, 'utf8').trim(), '0');
      assert.equal(version(), 'Halvane 0.0.18');
      const [pid] = await waitFor('the new version to start', () => {
        const pids = processesOf(app).filter((p) => p !== oldPid);
        return pids.length > 0 && pids;
      }, 30000, 100);
      await waitFor("the new version's window", () => xprobe('state', pid).mapped, 60000, 200);
      // Nothing is left beside the installed host.
      assert.deepEqual(readdirSync(join(dir, 'app')), ['halvane']);
    } finally {
      await s.stop().catch(() => {});
    }
  });
});
