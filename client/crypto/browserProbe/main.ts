// Page used by the browser driver test: saves a group state through the real worker and reports what it saw.
// "?prepare" prepares the database before opening it; "?failedScript" first runs a script that begins a
// transaction and fails inside it.

import { doNothingDatabase, getCryptoDatabaseAsync, getFirstAsync, prepareCryptoDatabase } from '../cryptoDatabase';
import { LocalGroupStore } from '../localGroupStore';

declare global {
  interface Window {
    probeResult?: { persistent: boolean; before: unknown; after: unknown; packets: number; rootFiles: string[]; lost?: number } | { error: string };
  }
}

void (async () => {
  try {
    const options = new URLSearchParams(location.search);
    if (options.has('prepare')) await prepareCryptoDatabase();
    const db = await getCryptoDatabaseAsync('probe-user');
    const persistent = db !== doNothingDatabase;
    if (options.has('failedScript')) {
      await db
        .execAsync("BEGIN; INSERT INTO mls_group_states VALUES ('probe-user', 'lost', '{}', 1, 1); SELECT * FROM no_such_table;")
        .then(() => Promise.reject(new Error('the failing script succeeded')), () => undefined);
    }
    const store = new LocalGroupStore('probe-user');
    const before = await store.getGroupState('g1');
    const round = before ? Number(before.groupData.round) + 1 : 1;
    await store.saveGroupState({ groupId: 'g1', groupData: { round: String(round) }, memberIdentities: ['a'] });
    const after = await store.getGroupState('g1');
    const rootFiles: string[] = [];
    for await (const name of (await navigator.storage.getDirectory() as unknown as { keys(): AsyncIterable<string> }).keys()) rootFiles.push(name);
    const packets = (await getFirstAsync<{ n: number }>('probe-user', 'SELECT count(*) AS n FROM local_message_packets'))?.n ?? 0;
    const lost = (await getFirstAsync<{ n: number }>('probe-user', "SELECT count(*) AS n FROM mls_group_states WHERE group_id = 'lost'"))?.n ?? 0;
    window.probeResult = { persistent, before, after, packets, rootFiles: rootFiles.sort(), ...(lost ? { lost } : {}) };
  } catch (error) {
    window.probeResult = { error: String(error) };
  }
})();
