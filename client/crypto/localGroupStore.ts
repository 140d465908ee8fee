// Exported MLS group states of this device's client, one row per (owner, group).

import { getAllAsync, getFirstAsync, runAsync } from './cryptoDatabase';
import type { ExportedGroupState } from './mlsEngineTypes';

export class LocalGroupStore {
  constructor(private readonly userId: string) {}

  async saveGroupState(state: ExportedGroupState): Promise<void> {
    const now = Date.now();
    await runAsync(
      this.userId,
      `INSERT INTO mls_group_states (owner_user_id, group_id, state_json, created_at, updated_at)
       VALUES (?, ?, ?, ?, ?)
       ON CONFLICT (owner_user_id, group_id) DO UPDATE SET state_json = excluded.state_json, updated_at = excluded.updated_at`,
      [this.userId, state.groupId, JSON.stringify(state), now, now],
    );
  }

  async getGroupState(groupId: string): Promise<ExportedGroupState | null> {
    const row = await getFirstAsync<{ state_json: string }>(
      this.userId,
      'SELECT state_json FROM mls_group_states WHERE owner_user_id = ? AND group_id = ? LIMIT 1',
      [this.userId, groupId],
    );
    return row ? (JSON.parse(row.state_json) as ExportedGroupState) : null;
  }

  async getAllGroupStates(): Promise<ExportedGroupState[]> {
    const rows = await getAllAsync<{ state_json: string }>(
      this.userId,
      'SELECT state_json FROM mls_group_states WHERE owner_user_id = ? ORDER BY group_id',
      [this.userId],
    );
    return rows.map((row) => JSON.parse(row.state_json) as ExportedGroupState);
  }

  async deleteGroupState(groupId: string): Promise<void> {
    await runAsync(this.userId, 'DELETE FROM mls_group_states WHERE owner_user_id = ? AND group_id = ?', [
      this.userId,
      groupId,
    ]);
  }

  async deleteAllGroupStates(): Promise<void> {
    await runAsync(this.userId, 'DELETE FROM mls_group_states WHERE owner_user_id = ?', [this.userId]);
  }
}
