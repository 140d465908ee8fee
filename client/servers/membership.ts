// Joining, join requests, leaving and invite links.

import type { SupabaseClient } from '@supabase/supabase-js';
import { copyText } from '../runtime/clipboard';
import { APP_PUBLIC_ORIGIN } from '../runtime/config';
import { showAlert } from '../runtime/dialogs';
import type { InvitePreview, ServerRecord } from './types';

export const JOIN_FAILED_TEXT = 'Something went wrong while joining the server.';

export function firstRow<T>(data: unknown): T | null {
  if (Array.isArray(data)) return (data[0] as T) ?? null;
  return (data as T) ?? null;
}

export function getServerJoinActionLabel(server: Pick<ServerRecord, 'pending_join_request' | 'require_approval'>): string {
  if (server.pending_join_request) return 'Cancel request';
  return server.require_approval ? 'Request to join' : 'Join';
}

export function getServerPreviewJoinLabel(server: Pick<ServerRecord, 'pending_join_request' | 'require_approval'>): string {
  const label = getServerJoinActionLabel(server);
  return label === 'Join' ? 'Join Server' : label;
}

export function inviteLink(code: string): string {
  return `${APP_PUBLIC_ORIGIN}/join/${code}`;
}

/** Copies the invite link; a refused clipboard shows the link so it can be copied by hand. */
export async function copyInviteLink(code: string | null | undefined): Promise<void> {
  if (!code) return;
  const link = inviteLink(code);
  if (await copyText(link)) showAlert('Copied', 'Invite link copied!');
  else showAlert('Invite Link', link);
}

export async function joinServerByInviteCode(client: SupabaseClient, code: string): Promise<InvitePreview | null> {
  const { data, error } = await client.rpc('join_server_by_invite', { p_invite_code: code });
  if (error) throw error;
  return firstRow<InvitePreview>(data);
}

export async function cancelServerJoinRequest(client: SupabaseClient, serverId: number | string): Promise<void> {
  const { error } = await client.rpc('cancel_server_join_request', { p_server_id: Number(serverId) });
  if (error) throw error;
}

export async function resolveServerInviteCode(client: SupabaseClient, serverId: number | string, knownCode?: string | null): Promise<string | null> {
  if (knownCode) return knownCode;
  const { data, error } = await client.from('servers').select('invite_code').eq('id', Number(serverId)).limit(1).maybeSingle();
  if (error) throw error;
  return (data?.invite_code as string | null | undefined) ?? null;
}

/** Membership row as "member" (duplicates ignored), then the key-access step. */
export async function directJoin(client: SupabaseClient, serverId: number | string, userId: string): Promise<{ keyAccessError: unknown }> {
  const { error } = await client
    .from('server_members')
    .upsert({ server_id: Number(serverId), user_id: userId, role: 'member' }, { onConflict: 'server_id,user_id', ignoreDuplicates: true });
  if (error) throw error;
  const access = await client.rpc('handle_server_join_key_access', { p_server_id: Number(serverId), p_new_user_id: userId });
  return { keyAccessError: access.error };
}

export async function getServerInvitePreview(client: SupabaseClient, code: string): Promise<InvitePreview | null> {
  const { data, error } = await client.rpc('get_server_invite_preview', { p_invite_code: code });
  if (error) throw error;
  return firstRow<InvitePreview>(data);
}

export async function leaveServer(client: SupabaseClient, serverId: number | string): Promise<void> {
  const { error } = await client.rpc('leave_server', { p_server_id: Number(serverId) });
  if (error) throw error;
}

const ACTIVE_STATUSES = new Set(['active', 'trialing']);
const isActiveStatus = (value: unknown) => typeof value === 'string' && ACTIVE_STATUSES.has(value.trim().toLowerCase());

/** Whether the user holds an active subscription to the server (any of the fields lists may carry). */
export function hasActiveServerSubscription(server: Record<string, unknown>, user?: Record<string, unknown> | null): boolean {
  const statusFields = ['current_subscription_status', 'viewer_subscription_status', 'subscription_status_for_current_user', 'currentUserSubscriptionStatus'];
  if (statusFields.some((field) => isActiveStatus(server[field]))) return true;
  if (user && isActiveStatus(user.current_server_subscription_status)) return true;
  const map = (user?.server_subscriptions ?? user?.serverSubscriptions) as Record<string, unknown> | undefined;
  const entry = map && typeof map === 'object' ? (map[String(server.id)] as Record<string, unknown> | undefined) : undefined;
  if (entry && (entry.active === true || isActiveStatus(entry.status))) return true;
  const flags = ['current_user_has_active_subscription', 'has_active_subscription', 'is_subscribed', 'viewer_is_subscribed'];
  return flags.some((field) => server[field] === true);
}

export type JoinOutcome = 'joined' | 'pending' | 'withdrawn' | 'failed';

export interface JoinContext {
  client: SupabaseClient;
  userId: string | null | undefined;
  alert: (title: string, message: string) => void;
}

const messageOf = (error: unknown) => (error instanceof Error || (error && typeof error === 'object' && 'message' in error) ? String((error as { message: unknown }).message || '') : '');

/**
 * Join (or withdraw a pending request) from a list entry: discovery, the explore view, a server preview.
 * The caller applies its own success step; `onPending` receives the Backend's approval flag.
 */
export async function joinFromDirectory(
  ctx: JoinContext,
  entry: Pick<ServerRecord, 'id' | 'invite_code' | 'pending_join_request' | 'require_approval'>,
): Promise<{ outcome: JoinOutcome; requireApproval?: boolean }> {
  if (!ctx.userId) {
    ctx.alert('Sign in', 'You need to be signed in to join a server.');
    return { outcome: 'failed' };
  }
  try {
    if (entry.pending_join_request) {
      try {
        await cancelServerJoinRequest(ctx.client, entry.id);
      } catch (error) {
        ctx.alert('Unable to cancel', messageOf(error));
        return { outcome: 'failed' };
      }
      ctx.alert('Request cancelled', 'Your join request was withdrawn.');
      return { outcome: 'withdrawn' };
    }
    const code = await resolveServerInviteCode(ctx.client, entry.id, entry.invite_code);
    if (code) {
      let result: InvitePreview | null;
      try {
        result = await joinServerByInviteCode(ctx.client, code);
      } catch (error) {
        ctx.alert('Unable to join', messageOf(error));
        return { outcome: 'failed' };
      }
      if (result?.pending_join_request && !result.already_member) {
        ctx.alert('Request sent', 'The server team will review your join request.');
        return { outcome: 'pending', requireApproval: result.require_approval };
      }
      if (!result?.already_member) {
        ctx.alert('Unable to join', JOIN_FAILED_TEXT);
        return { outcome: 'failed' };
      }
      return { outcome: 'joined' };
    }
    try {
      await directJoin(ctx.client, entry.id, ctx.userId);
    } catch (error) {
      ctx.alert('Unable to join', messageOf(error));
      return { outcome: 'failed' };
    }
    return { outcome: 'joined' };
  } catch (error) {
    ctx.alert('Unable to join', messageOf(error) || JOIN_FAILED_TEXT);
    return { outcome: 'failed' };
  }
}

/** Network failures that let the invite page fall back to a direct join. */
export function isNetworkFailure(error: unknown): boolean {
  const text = messageOf(error).toLowerCase();
  return text.includes('failed to fetch') || text.includes('network');
}

export { messageOf as errorMessage };

/** The server fields a feed post carries. */
export interface FeedPostServerFlags {
  server_id: number | string;
  server_name?: string | null;
  server_invite_code?: string | null;
  server_require_approval?: boolean | null;
  server_pending_join_request?: boolean | null;
  server_already_member?: boolean | null;
  can_join_server?: boolean | null;
}

const feedJoinsInFlight = new Set<string>();

/**
 * Join (or withdraw) from a feed post's button. Answers the post's new flags, or null when nothing changed
 * (a join for this server already running, a refusal, a failure shown as an alert). `joined` tells the caller
 * to reload the user's servers.
 */
export async function joinFromFeedPost(
  ctx: JoinContext,
  post: FeedPostServerFlags,
): Promise<{ flags: Partial<FeedPostServerFlags>; joined: boolean; pending: boolean } | null> {
  const key = String(post.server_id);
  if (feedJoinsInFlight.has(key)) return null;
  if (!ctx.userId) {
    ctx.alert('Sign in', 'You need to be signed in to join a server.');
    return null;
  }
  feedJoinsInFlight.add(key);
  const name = post.server_name || 'the server';
  try {
    if (post.server_pending_join_request) {
      try {
        await cancelServerJoinRequest(ctx.client, post.server_id);
      } catch (error) {
        ctx.alert('Unable to cancel', messageOf(error));
        return null;
      }
      ctx.alert('Request cancelled', 'Your join request was withdrawn.');
      return { flags: { server_pending_join_request: false, can_join_server: true }, joined: false, pending: false };
    }
    let code = post.server_invite_code ?? null;
    let requireApproval = post.server_require_approval ?? null;
    if (!code) {
      const { data, error } = await ctx.client.from('servers').select('invite_code, require_approval').eq('id', Number(post.server_id)).limit(1).maybeSingle();
      if (error) {
        ctx.alert('Unable to join', error.message);
        return null;
      }
      code = (data?.invite_code as string | null | undefined) ?? null;
      requireApproval = (data?.require_approval as boolean | null | undefined) ?? requireApproval;
    }
    if (code) {
      let result: InvitePreview | null;
      try {
        result = await joinServerByInviteCode(ctx.client, code);
      } catch (error) {
        ctx.alert('Unable to join', messageOf(error));
        return null;
      }
      const pending = Boolean(result?.pending_join_request && !result?.already_member);
      const member = Boolean(result?.already_member && !result?.pending_join_request);
      if (!pending && !member) {
        ctx.alert('Unable to join', JOIN_FAILED_TEXT);
        return null;
      }
      const flags = {
        server_invite_code: code,
        server_require_approval: result?.require_approval ?? requireApproval ?? false,
        server_pending_join_request: pending,
        server_already_member: member,
        can_join_server: !pending && !member,
      };
      if (pending) ctx.alert('Request sent', 'The server team will review your join request.');
      else ctx.alert('Joined', `You joined ${name}.`);
      return { flags, joined: member, pending };
    }
    try {
      await directJoin(ctx.client, post.server_id, ctx.userId);
    } catch (error) {
      ctx.alert('Unable to join', messageOf(error));
      return null;
    }
    ctx.alert('Joined', `You joined ${name}.`);
    return { flags: { server_pending_join_request: false, server_already_member: true, can_join_server: false }, joined: true, pending: false };
  } catch (error) {
    ctx.alert('Unable to join', messageOf(error) || JOIN_FAILED_TEXT);
    return null;
  } finally {
    feedJoinsInFlight.delete(key);
  }
}
