// @vitest-environment jsdom
import { readFileSync } from 'node:fs';
import { resolve } from 'node:path';
import { afterEach, describe, expect, it } from 'vitest';

// vitest runs from the repository root.
const source = readFileSync(resolve(process.cwd(), 'web/public/halvane-bridge.js'), 'utf8');

interface FakeHost {
  calls: { cmd: string; args: unknown }[];
  callbacks: Map<number, (payload: unknown) => void>;
}

function installFakeHost(): FakeHost {
  const host: FakeHost = { calls: [], callbacks: new Map() };
  let next = 1;
  (window as any).__HALVANE_INTERNALS__ = {
    invoke: (cmd: string, args: unknown) => {
      host.calls.push({ cmd, args });
      return cmd === 'plugin:process|restart' ? Promise.reject(`${cmd} not allowed by the access list`) : Promise.resolve(null);
    },
    transformCallback: (fn: (payload: unknown) => void) => {
      const id = next++;
      host.callbacks.set(id, fn);
      return id;
    },
    unregisterCallback: (id: number) => host.callbacks.delete(id),
  };
  new Function(source).call(window);
  return host;
}

afterEach(() => {
  delete (window as any).__HALVANE_INTERNALS__;
});

describe('host bridge library', () => {
  it('sends channels as their id text, delivers messages in index order and closes at the end marker', async () => {
    const host = installFakeHost();
    const bridge = (window as any).__HALVANE_BRIDGE__;
    const received: unknown[] = [];
    const channel = new bridge.Channel((message: unknown) => received.push(message));
    await bridge.invoke('plugin:updater|download', { onEvent: channel, rid: 3 });
    expect(host.calls[0]).toEqual({ cmd: 'plugin:updater|download', args: { onEvent: `__CHANNEL__:${channel.id}`, rid: 3 } });

    const deliver = host.callbacks.get(channel.id)!;
    deliver({ index: 1, message: 'second' });
    expect(received).toEqual([]);
    deliver({ index: 0, message: 'first' });
    deliver({ index: 3, end: true });
    expect(channel.closed).toBe(false);
    deliver({ index: 2, message: { done: 1 } });
    expect(received).toEqual(['first', 'second', { done: 1 }]);
    expect(channel.closed).toBe(true);
    expect(host.callbacks.has(channel.id)).toBe(false);

    await bridge.closeResource(7);
    expect(host.calls.at(-1)).toEqual({ cmd: 'plugin:resources|close', args: { rid: 7 } });
    await expect(bridge.invoke('plugin:process|restart')).rejects.toBe('plugin:process|restart not allowed by the access list');
  });
});
