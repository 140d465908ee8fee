// The wizard's submit: checks, the server row, its icon, the owner membership, the first channel, the tier payment.

import type { SupabaseClient } from '@supabase/supabase-js';
import { buildServerInsert, isPaidServerType, serverIconPath, validateWizard, type WizardState } from './wizard';

export interface SubmitContext {
  client: SupabaseClient;
  alert: (title: string, message: string) => void;
  /** The shell panel writes `billing_status`; the route screen leaves it to the Backend. */
  withBillingStatus: boolean;
}

/** Uploads the icon to "server-icons" and stores its public address; failures leave the server without icon. */
export async function uploadServerIcon(client: SupabaseClient, serverId: number, icon: { file: Blob; name: string }): Promise<string | null> {
  try {
    const { path, contentType } = serverIconPath(serverId, icon.name);
    const bucket = client.storage.from('server-icons');
    const { error } = await bucket.upload(path, icon.file, { upsert: true, contentType });
    if (error) return null;
    const url = bucket.getPublicUrl(path).data.publicUrl;
    const update = await client.from('servers').update({ icon_url: url }).eq('id', serverId);
    return update.error ? null : url;
  } catch {
    return null;
  }
}

/** Runs the submit; answers the new server's id, or null when it stopped at a check or a failed insert. */
export async function submitCreateServer(ctx: SubmitContext, state: WizardState): Promise<number | null> {
  const problem = validateWizard(state);
  if (problem) {
    ctx.alert('Error', problem);
    return null;
  }
  const { data: userData } = await ctx.client.auth.getUser();
  const user = userData?.user;
  if (!user) {
    ctx.alert('Error', 'Not authenticated.');
    return null;
  }
  const inserted = await ctx.client.from('servers').insert(buildServerInsert(state, { withBillingStatus: ctx.withBillingStatus })).select().single();
  if (inserted.error || !inserted.data) {
    ctx.alert('Error', inserted.error?.message ?? 'Could not create the server.');
    return null;
  }
  const serverId = Number(inserted.data.id);
  if (state.icon) await uploadServerIcon(ctx.client, serverId, state.icon);
  await ctx.client
    .from('server_members')
    .upsert({ server_id: serverId, user_id: user.id, role: 'owner' }, { onConflict: 'server_id,user_id', ignoreDuplicates: true });
  await ctx.client.from('channels').insert({ server_id: serverId, name: 'general', type: 'text' });
  if (isPaidServerType(state.serverType)) {
    const paid = await ctx.client.rpc('spend_tokens_for_guild_plan', { p_server_id: serverId, p_plan_key: state.serverType });
    if (paid.error) {
      ctx.alert('Server created', paid.error.message || 'Pay with direct payment or tokens to activate this paid guild tier.');
    }
  }
  return serverId;
}
