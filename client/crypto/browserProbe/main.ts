// Page used by the browser driver test: saves a group state through the real worker and reports what it saw.

import { doNothingDatabase, getCryptoDatabaseAsync, getFirstAsync } from '../cryptoDatabase';
import { LocalGroupStore } from '../localGroupStore';

declare global {
  interface Window {
    probeResult?: { persistent: boolean; before: unknown; after: unknown; packets: number; rootFiles: string[] } | { error: string };
  }
}

void (async () => {
  try {
    const persistent = (await getCryptoDatabaseAsync('probe-user')) !== doNothingDatabase;
    const store = new LocalGroupStore('probe-user');
    const before = await store.getGroupState('g1');
    const round = before ? Number(before.groupData.round) + 1 : 1;
    await store.saveGroupState({ groupId: 'g1', groupData: { round: String(round) }, memberIdentities: ['a'] });
    const after = await store.getGroupState('g1');
    const rootFiles: string[] = [];
    for await (const name of (await navigator.storage.getDirectory() as unknown as { keys(): AsyncIterable<string> }).keys()) rootFiles.push(name);
    const packets = (await getFirstAsync<{ n: number }>('probe-user', 'SELECT count(*) AS n FROM local_message_packets'))?.n ?? 0;
    window.probeResult = { persistent, before, after, packets, rootFiles: rootFiles.sort() };
  } catch (error) {
    window.probeResult = { error: String(error) };
  }
})();
