import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import { resetCryptoDatabaseState, runAsync, setCryptoDatabaseDriver } from './cryptoDatabase';
import { LocalGroupStore } from './localGroupStore';
import type { ExportedGroupState } from './mlsEngineTypes';
import { createNodeSqliteDriver, type NodeSqliteDriver } from './sqliteWasmNode.testing';

let driver: NodeSqliteDriver;

beforeAll(async () => {
  await createNodeSqliteDriver().raw('warm-up');
});

beforeEach(() => {
  resetCryptoDatabaseState();
  driver = createNodeSqliteDriver();
  setCryptoDatabaseDriver(driver);
});

afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
});

const state = (groupId: string, epoch: string): ExportedGroupState => ({
  groupId,
  groupData: { epoch },
  memberIdentities: ['alice', 'bob'],
});

describe('LocalGroupStore', () => {
  it('upserts by group, keeping the first created_at', async () => {
    const store = new LocalGroupStore('u1');
    vi.useFakeTimers({ now: 1000, toFake: ['Date'] });
    await store.saveGroupState(state('g1', '1'));
    vi.setSystemTime(2000);
    await store.saveGroupState(state('g1', '2'));
    expect(await store.getGroupState('g1')).toEqual(state('g1', '2'));
    const rows = (await driver.raw('halvane_crypto_u1.db')).all('SELECT * FROM mls_group_states', []);
    expect(rows).toEqual([
      { owner_user_id: 'u1', group_id: 'g1', state_json: JSON.stringify(state('g1', '2')), created_at: 1000, updated_at: 2000 },
    ]);
  });

  it('lists and deletes only its owner’s states', async () => {
    const mine = new LocalGroupStore('u1');
    const theirs = new LocalGroupStore('u2');
    await mine.saveGroupState(state('g2', '1'));
    await mine.saveGroupState(state('g1', '1'));
    await theirs.saveGroupState(state('g1', '9'));
    // a row of another owner inside u1's database stays untouched
    await runAsync('u1', "INSERT INTO mls_group_states VALUES ('u9', 'g1', '{}', 1, 1)");
    expect((await mine.getAllGroupStates()).map((s) => s.groupId)).toEqual(['g1', 'g2']);
    await mine.deleteGroupState('g1');
    expect(await mine.getGroupState('g1')).toBeNull();
    expect(await theirs.getGroupState('g1')).toEqual(state('g1', '9'));
    await mine.deleteAllGroupStates();
    expect(await mine.getAllGroupStates()).toEqual([]);
    expect((await driver.raw('halvane_crypto_u1.db')).all('SELECT owner_user_id FROM mls_group_states', [])).toEqual([
      { owner_user_id: 'u9' },
    ]);
  });

  it('after one failed statement answers null for a stored state until restart', async () => {
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    const store = new LocalGroupStore('u1');
    await store.saveGroupState(state('g1', '1'));
    await runAsync('u1', 'INSERT INTO missing_table VALUES (1)');
    expect(await store.getGroupState('g1')).toBeNull();
    await store.saveGroupState(state('g2', '1'));
    resetCryptoDatabaseState();
    expect(await store.getGroupState('g1')).toEqual(state('g1', '1'));
    expect(await store.getGroupState('g2')).toBeNull();
  });
});
