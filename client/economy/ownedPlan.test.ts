import { describe, expect, it } from 'vitest';
import type { SupabaseClient } from '@supabase/supabase-js';
import { fetchOwnedGuildPlanForUser } from './membershipService';

const answering = (result: { data: unknown; error: unknown }) => ({ rpc: async () => result }) as unknown as SupabaseClient;
const servers = [
  { server_type: 'stone', my_role: 'owner' },
  { server_type: 'business', my_role: 'owner' },
  { server_type: 'diamond', my_role: 'member' },
];

describe('owned guild plan', () => {
  it.each([
    ['the Backend answer', { data: [{ user_id: 'u', guild_plan: 'emerald' }], error: null }, 'emerald'],
    ['the own servers when the procedure fails', { data: null, error: { message: 'down' } }, 'ruby'],
    ['the own servers when the answer has no plan', { data: [{ user_id: 'u', guild_plan: null }], error: null }, 'ruby'],
  ])('comes from %s', async (_, answer, plan) => {
    expect(await fetchOwnedGuildPlanForUser(answering(answer), 'u', servers)).toBe(plan);
  });

  it('is null for a user who owns nothing', async () => {
    expect(await fetchOwnedGuildPlanForUser(answering({ data: [], error: null }), 'u', [{ server_type: 'ruby', member_role: 'admin' }])).toBeNull();
  });
});
