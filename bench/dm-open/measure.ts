/// <reference path="../../client/runtime/env.d.ts" />
/// <reference path="../../client/crypto/mlsEngineWasm.d.ts" />
/// <reference path="../../client/crypto/sqliteWasm.d.ts" />
// Direct-message groups next to channel sessions, measured side by side in one run with the real wasm engine and
// the local Backend (the services the conversation views call, without rendering):
// - first message to a new peer (group creation, member rows, create commit, send) vs the first message of a new
//   channel (session, channel key, snapshot, send);
// - opening 200 stored messages in pages of 50 as the views do (one read of a page's local copies or cached
//   packets, then the rows in order): cold (every row through the engine, no local copy) and warm (the local copy
//   the cold pass kept), in messages per second, against the channel's cold (channel key and session) and warm
//   (cached packets) opening of 200 messages.
import { it, vi } from 'vitest';
import { join } from 'node:path';
import type { SupabaseClient } from '@supabase/supabase-js';
import { repoRoot, startBackend } from '../../backend/tests/harness';

vi.mock('@mls-wasm/mls-engine.mjs', async () => import(/* @vite-ignore */ join(repoRoot, 'build/mls-wasm/mls-engine.mjs')));

const { setCryptoDatabaseDriver, resetCryptoDatabaseState } = await import('../../client/crypto/cryptoDatabase');
const { createNodeSqliteDriver } = await import('../../client/crypto/sqliteWasmNode.testing');
const { mlsDevice } = await import('../../backend/tests/mlsDevices');
const { messagePageSize } = await import('../../client/messages/messageModel');
const { dmDevice } = await import('../../backend/tests/dmDevices');

const MESSAGES = Number(process.env.BENCH_MESSAGES ?? 200);
const RUNS = Number(process.env.BENCH_RUNS ?? 3);
type Row = Record<string, any>;

const median = (values: number[]) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];
const ms = (value: number) => `${value.toFixed(1)} ms`;
const rate = (count: number, millis: number) => `${((count * 1000) / millis).toFixed(0)} msgs/s`;
const pages = <T>(rows: T[]): T[][] => Array.from({ length: Math.ceil(rows.length / messagePageSize) }, (_, i) => rows.slice(i * messagePageSize, (i + 1) * messagePageSize));

async function timed<T>(work: () => Promise<T>): Promise<[number, T]> {
  const started = performance.now();
  const result = await work();
  return [performance.now() - started, result];
}

it('measures opening direct conversations against channels', async () => {
  resetCryptoDatabaseState();
  setCryptoDatabaseDriver(createNodeSqliteDriver());
  const backend = await startBackend();
  const admin = backend.client({ serviceRole: true });
  let users = 0;
  const user = async () => {
    const name = `bench${++users}`;
    return backend.signedInUser(`${name}@example.com`, 'Pass-word-123!', { username: name, display_name: name });
  };
  try {
    const writer = await user();
    const w1 = await dmDevice(writer.id, writer.client, 'w1');
    const channelWriter = mlsDevice(writer.id, writer.client, w1.devicePk);
    const server = await writer.client.from('servers').insert({ display_name: 'Bench', visibility: 'private' }).select('id').single();
    if (server.error) throw server.error;
    const serverId = (server.data as Row).id;
    const newChannel = async (name: string) => {
      const made = await admin.from('channels').insert({ server_id: serverId, name, type: 'text' }).select('id').single();
      if (made.error) throw made.error;
      return (made.data as Row).id as number;
    };

    // First message: a new peer per run, a new channel per run.
    const dmFirst: number[] = [];
    const channelFirst: number[] = [];
    for (let run = 0; run < RUNS; run++) {
      const peer = await user();
      const device = await dmDevice(peer.id, peer.client, `p${run}`);
      await device.publish();
      await w1.publish();
      dmFirst.push((await timed(() => w1.dm.sendDirectMessageWithMls({ senderUserId: writer.id, recipientUserId: peer.id, plaintext: 'hello' })))[0]);
      const channelId = await newChannel(`first-${run}`);
      channelFirst.push(
        (await timed(() => channelWriter.mls.sendChannelMessageWithMls({ senderUserId: writer.id, serverId, channelId, plaintext: 'hello' })))[0],
      );
    }

    // 200 stored messages of each kind. The reader has one device per run, all members from the start.
    const reader = await user();
    const readers = [];
    for (let run = 0; run < RUNS; run++) {
      const device = await dmDevice(reader.id, reader.client, `r${run}`);
      await device.publish();
      readers.push(device);
    }
    await admin.from('server_members').insert({ server_id: serverId, user_id: reader.id, role: 'member' });
    const channelId = await newChannel('history');
    for (let i = 1; i <= MESSAGES; i++) {
      const text = `bench message ${i} ${'lorem ipsum '.repeat(1 + (i % 5))}`;
      await w1.dm.sendDirectMessageWithMls({ senderUserId: writer.id, recipientUserId: reader.id, plaintext: text });
      await channelWriter.mls.sendChannelMessageWithMls({ senderUserId: writer.id, serverId, channelId, plaintext: text });
    }
    const page = async (client: SupabaseClient, rpc: string, args: Row): Promise<Row[]> => {
      const { data, error } = await client.rpc(rpc, { ...args, p_limit: MESSAGES });
      if (error) throw error;
      return data as Row[];
    };
    // Opened oldest first: a sender's ratchet keeps only a window of skipped keys, so a long unread history
    // opened newest first would lose its oldest messages.
    const dmRows = (await page(reader.client, 'get_dm_message_history', { p_other_user_id: writer.id })).reverse();
    const channelRows = await page(reader.client, 'get_channel_message_history', { p_channel_id: channelId });

    const open = { dmCold: [] as number[], dmWarm: [] as number[], channelCold: [] as number[], channelWarm: [] as number[] };
    for (let run = 0; run < RUNS; run++) {
      const device = readers[run];
      const readAll = () =>
        timed(async () => {
          for (const page of pages(dmRows)) {
            const copies = await device.dm.readLocalCopies(reader.id, page);
            for (const row of page) {
              const local = copies.get(String(row.id)) ?? null;
              const text = await device.dm.resolveDirectMessagePlaintext({ ownerUserId: reader.id, remoteUserId: writer.id, row, local });
              if (!text) throw new Error(`direct message ${row.id} did not open`);
            }
          }
        });
      open.dmCold.push((await readAll())[0]);
      open.dmWarm.push((await readAll())[0]);

      const channelReader = mlsDevice(reader.id, reader.client, device.devicePk);
      const openChannel = () =>
        timed(async () => {
          const writes: Array<Promise<void>> = [];
          for (const page of pages(channelRows)) {
            const packets = await channelReader.packets.getPacketsByRemoteIds(reader.id, 'messages', page.map((row) => String(row.id)));
            const opened = await Promise.all(
              page.map((row) =>
                channelReader.mls.resolveChannelMessageData({ ownerUserId: reader.id, row, cached: packets.get(String(row.id)) ?? null, pendingWrites: writes }),
              ),
            );
            const closed = opened.findIndex((resolved) => !resolved.plaintext);
            if (closed >= 0) throw new Error(`channel message ${page[closed].id} did not open`);
          }
          await Promise.all(writes);
        });
      open.channelCold.push((await openChannel())[0]);
      open.channelWarm.push((await openChannel())[0]);
    }

    const figures = {
      dmFirst: median(dmFirst),
      channelFirst: median(channelFirst),
      dmCold: median(open.dmCold),
      dmWarm: median(open.dmWarm),
      channelCold: median(open.channelCold),
      channelWarm: median(open.channelWarm),
    };
    const lines = [
      `dm-open (wasm engine in node, local Backend; medians of ${RUNS} runs, ${MESSAGES} messages opened in pages of ${messagePageSize})`,
      `first message to a new peer (group creation + send): ${ms(figures.dmFirst)}; first message of a new channel: ${ms(figures.channelFirst)}; dm/channel ${(figures.dmFirst / figures.channelFirst).toFixed(2)}`,
      `open cold: dm ${ms(figures.dmCold)} (${rate(MESSAGES, figures.dmCold)}), channel ${ms(figures.channelCold)} (${rate(MESSAGES, figures.channelCold)}); dm/channel time ${(figures.dmCold / figures.channelCold).toFixed(2)}`,
      `open warm (local copy / cached packets): dm ${ms(figures.dmWarm)} (${rate(MESSAGES, figures.dmWarm)}), channel ${ms(figures.channelWarm)} (${rate(MESSAGES, figures.channelWarm)}); dm/channel time ${(figures.dmWarm / figures.channelWarm).toFixed(2)}`,
      `cold/warm: dm ${(figures.dmCold / figures.dmWarm).toFixed(2)}, channel ${(figures.channelCold / figures.channelWarm).toFixed(2)}`,
    ];
    process.stdout.write(`${lines.join('\n')}\n`);
  } finally {
    await backend.stop();
  }
});
