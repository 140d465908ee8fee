// @vitest-environment jsdom
// The update and process wrappers on the page shell's bridge library, answered by a stand-in for the
// host's internals in the host's wire form.
import { readFileSync } from 'node:fs';
import { resolve } from 'node:path';
import { describe, expect, it } from 'vitest';
import { exit, relaunch } from './process';
import { check } from './updater';

const source = readFileSync(resolve(process.cwd(), 'web/public/halvane-bridge.js'), 'utf8');

// The bridge library defines its global once per page: one stand-in whose answers each test sets.
const host = {
  answers: {} as Record<string, (args: any) => unknown>,
  calls: [] as { cmd: string; args: any }[],
  callbacks: new Map<number, (payload: unknown) => void>(),
};
let nextCallback = 1;
(window as any).__HALVANE_INTERNALS__ = {
  invoke: (cmd: string, args: any) => {
    host.calls.push({ cmd, args });
    try {
      return Promise.resolve(host.answers[cmd] ? host.answers[cmd](args) : null);
    } catch (error) {
      return Promise.reject(error);
    }
  },
  transformCallback: (fn: (payload: unknown) => void) => {
    host.callbacks.set(nextCallback, fn);
    return nextCallback++;
  },
  unregisterCallback: (id: number) => host.callbacks.delete(id),
};
new Function(source).call(window);

function installHost(answers: Record<string, (args: any) => unknown>) {
  host.answers = answers;
  host.calls = [];
  return host;
}

const handle = {
  rid: 4,
  currentVersion: '0.0.17',
  version: '0.0.18',
  date: '2026-12-01T10:00:00Z',
  body: 'Faster start',
  rawJson: { version: '0.0.18' },
};

describe('update wrapper', () => {
  it('checks, downloads with progress, installs and closes through the updater commands', async () => {
    installHost({
      'plugin:updater|check': () => handle,
      'plugin:updater|download': (args) => {
        const id = Number(String(args.onEvent).split(':')[1]);
        host.callbacks.get(id)!({ index: 0, message: { event: 'Started', data: { contentLength: 10 } } });
        host.callbacks.get(id)!({ index: 1, message: { event: 'Finished' } });
        host.callbacks.get(id)!({ index: 2, end: true });
        return 9;
      },
    });
    const update = (await check({ headers: { 'X-Channel': 'beta' }, timeout: 5000 }))!;
    expect(host.calls[0]).toEqual({ cmd: 'plugin:updater|check', args: { headers: [['X-Channel', 'beta']], timeout: 5000 } });
    expect(update).toMatchObject({ ...handle, available: true });

    await expect(update.install()).rejects.toThrow('Update.install called before Update.download');
    const events: unknown[] = [];
    await update.download((event) => events.push(event));
    expect(events).toEqual([{ event: 'Started', data: { contentLength: 10 } }, { event: 'Finished' }]);
    await update.install();
    expect(host.calls.at(-1)).toEqual({ cmd: 'plugin:updater|install', args: { updateRid: 4, bytesRid: 9 } });

    await update.downloadAndInstall();
    expect(host.calls.at(-1)!.cmd).toBe('plugin:updater|download_and_install');
    expect(host.calls.at(-1)!.args).toEqual({ onEvent: expect.stringMatching(/^__CHANNEL__:\d+$/), rid: 4 });
    await update.close();
    expect(host.calls.at(-1)).toEqual({ cmd: 'plugin:resources|close', args: { rid: 4 } });
  });

  it('returns null without a newer release and rejects with the host error text', async () => {
    installHost({});
    expect(await check()).toBeNull();
    installHost({
      'plugin:updater|check': () => {
        throw 'could not fetch the release description: Couldn\'t connect to server';
      },
    });
    await expect(check()).rejects.toThrow("could not fetch the release description: Couldn't connect to server");
  });

  it('process wrapper: relaunch and exit (code 0 by default)', async () => {
    installHost({});
    await relaunch();
    await exit();
    await exit(3);
    expect(host.calls).toEqual([
      { cmd: 'plugin:process|restart', args: {} },
      { cmd: 'plugin:process|exit', args: { code: 0 } },
      { cmd: 'plugin:process|exit', args: { code: 3 } },
    ]);
  });
});
