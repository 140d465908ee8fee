// Encrypted attachments through the client's own upload and download code against the local Backend, next to a
// plain upload and download of the same bytes: MB/s for 1 MB and 100 MB files, the ratio, and the process's peak
// resident memory over each run (WebCrypto seals a file in one piece, so memory grows with the file).
import { it } from 'vitest';
import { randomBytes, randomUUID } from 'node:crypto';
import { startBackend } from '../../backend/tests/harness';
import { downloadAndDecryptMessageAttachment, encryptAndUploadMessageAttachment } from '../../client/messages/attachments';

const SIZES = (process.env.BENCH_SIZES_MB ?? '1,100').split(',').map(Number);
const RUNS = Number(process.env.BENCH_RUNS ?? 3);
const MB = 1_048_576;
const median = (values: number[]) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];
const rate = (bytes: number, millis: number) => (bytes / MB) / (millis / 1000);

let peak = 0;
const sampler = setInterval(() => (peak = Math.max(peak, process.memoryUsage().rss)), 5);

async function timed(work: () => Promise<unknown>): Promise<{ ms: number; peakMb: number }> {
  peak = process.memoryUsage().rss;
  const started = performance.now();
  await work();
  const ms = performance.now() - started;
  peak = Math.max(peak, process.memoryUsage().rss);
  return { ms, peakMb: peak / MB };
}

it('measures encrypted attachments against plain storage', async () => {
  const backend = await startBackend();
  try {
    const { client, id } = await backend.signedInUser('bench@example.com', 'Pass-word-123!', { username: 'bench' });
    const { id: peer } = await backend.signedInUser('peer@example.com', 'Pass-word-123!', { username: 'peer' });
    const admin = backend.client({ serviceRole: true });
    await admin.from('users').update({ tier: 'platinum' }).eq('auth_id', id);
    const bucket = admin.storage.from('message-attachments');
    console.log('size    | encrypt+upload | plain upload | ratio | download+decrypt | plain download | ratio | peak RSS (enc / plain)');
    for (const size of SIZES) {
      const bytes = new Uint8Array(randomBytes(size * MB));
      const file = new Blob([bytes], { type: 'application/octet-stream' });
      const named = Object.assign(file, { name: `bench-${size}.bin` });
      const enc: number[] = [], plainUp: number[] = [], dec: number[] = [], plainDown: number[] = [];
      let encPeak = 0, plainPeak = 0;
      for (let run = 0; run < RUNS; run++) {
        let record: Awaited<ReturnType<typeof encryptAndUploadMessageAttachment>> | null = null;
        const up = await timed(async () => {
          record = await encryptAndUploadMessageAttachment(client, { file: named, senderUserId: id, context: { conversation: 'dm', recipientUserId: peer } });
        });
        enc.push(up.ms);
        encPeak = Math.max(encPeak, up.peakMb);
        const down = await timed(() => downloadAndDecryptMessageAttachment(client, record!));
        dec.push(down.ms);
        await client.rpc('release_message_attachments', { p_attachment_ids: [record!.id] });

        const path = `${id}/plain-${randomUUID()}`;
        const pu = await timed(() => bucket.upload(path, file, { contentType: 'application/octet-stream' }));
        plainUp.push(pu.ms);
        plainPeak = Math.max(plainPeak, pu.peakMb);
        const pd = await timed(() => bucket.download(path));
        plainDown.push(pd.ms);
        await bucket.remove([path]);
      }
      const bytesTotal = size * MB;
      const e = rate(bytesTotal, median(enc)), p = rate(bytesTotal, median(plainUp));
      const d = rate(bytesTotal, median(dec)), q = rate(bytesTotal, median(plainDown));
      console.log(
        `${String(size).padStart(4)} MB | ${e.toFixed(1).padStart(9)} MB/s | ${p.toFixed(1).padStart(7)} MB/s | ${(e / p).toFixed(2)} | ` +
          `${d.toFixed(1).padStart(11)} MB/s | ${q.toFixed(1).padStart(9)} MB/s | ${(d / q).toFixed(2)} | ${encPeak.toFixed(0)} / ${plainPeak.toFixed(0)} MB`,
      );
    }
  } finally {
    clearInterval(sampler);
    await backend.stop();
  }
});
