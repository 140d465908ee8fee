// Page used by the browser driver test: saves a group state through the real worker and reports what it saw.

import { doNothingDatabase, getCryptoDatabaseAsync } from '../cryptoDatabase';
import { LocalGroupStore } from '../localGroupStore';

declare global {
  interface Window {
    probeResult?: { persistent: boolean; before: unknown; after: unknown } | { error: string };
  }
}

void (async () => {
  try {
    const persistent = (await getCryptoDatabaseAsync('probe-user')) !== doNothingDatabase;
    const store = new LocalGroupStore('probe-user');
    const before = await store.getGroupState('g1');
    const round = before ? Number(before.groupData.round) + 1 : 1;
    await store.saveGroupState({ groupId: 'g1', groupData: { round: String(round) }, memberIdentities: ['a'] });
    window.probeResult = { persistent, before, after: await store.getGroupState('g1') };
  } catch (error) {
    window.probeResult = { error: String(error) };
  }
})();
