// Starting checkouts and spending tokens: every purchase is decided by the Backend; this module only calls it
// and reports the outcome through the shell's alert.

import type { SupabaseClient } from '@supabase/supabase-js';
import { isWebPageContext } from '../runtime/platform';
import { CUSTOM_TOKEN_PACK } from './tokens';

export type Alert = (title: string, message: string) => void;
type Row = Record<string, unknown>;

export interface CheckoutRequest {
  kind: 'platform_token_pack';
  planKey: string;
  serverId?: number;
  quantity?: number;
  successUrl: string;
  cancelUrl: string;
}

export function buildCheckoutRequest(origin: string, planKey: string, quantity?: number, serverId?: number): CheckoutRequest {
  return {
    kind: 'platform_token_pack',
    planKey,
    ...(serverId !== undefined ? { serverId } : {}),
    ...(planKey === CUSTOM_TOKEN_PACK && quantity !== undefined ? { quantity } : {}),
    successUrl: `${origin}/?billing_success=1`,
    cancelUrl: `${origin}/?billing_cancel=1`,
  };
}

async function errorMessage(error: unknown): Promise<string> {
  const context = (error as { context?: { json?: () => Promise<unknown> } })?.context;
  try {
    const body = (await context?.json?.()) as { error?: unknown } | undefined;
    if (typeof body?.error === 'string' && body.error) return body.error;
  } catch {
    // not a JSON answer
  }
  return (error as { message?: string })?.message ?? '';
}

/** Starts a token checkout and navigates to the payment page; answers whether it navigated. */
export async function startPlatformCheckout(
  client: SupabaseClient,
  alert: Alert,
  planKey: string,
  quantity?: number,
  serverId?: number,
  navigate: (url: string) => void = (url) => window.location.assign(url),
): Promise<boolean> {
  if (!isWebPageContext()) {
    alert('Open on web', 'Token checkout is available on desktop/web.');
    return false;
  }
  try {
    const { data, error } = await client.functions.invoke('create-platform-checkout', {
      body: buildCheckoutRequest(window.location.origin, planKey, quantity, serverId),
    });
    if (error) throw new Error(await errorMessage(error));
    if (data?.error) throw new Error(String(data.error));
    if (typeof data?.url !== 'string' || !data.url) throw new Error('No checkout URL returned');
    navigate(data.url);
    return true;
  } catch (e) {
    alert('Error', (e as Error)?.message || 'Failed to start token checkout.');
    return false;
  }
}

export async function fetchMyUserRow(client: SupabaseClient, userId: string): Promise<Row | null> {
  const { data, error } = await client.from('users').select('*').eq('auth_id', userId).single();
  return error ? null : (data as Row);
}

export async function spendTokensOnKeyTier(client: SupabaseClient, alert: Alert, tier: string): Promise<boolean> {
  const { error } = await client.rpc('spend_tokens_for_account_key', { p_tier: tier });
  if (error) {
    console.error('[Tiers] token spend error:', error);
    alert('Not enough tokens', error.message || 'Buy tokens before upgrading your key.');
    return false;
  }
  return true;
}

export async function spendTokensOnGuildPlan(client: SupabaseClient, alert: Alert, serverId: number, planKey: string): Promise<boolean> {
  const { error } = await client.rpc('spend_tokens_for_guild_plan', { p_server_id: serverId, p_plan_key: planKey });
  if (error) {
    const message = error.message || 'Buy tokens before upgrading this server plan.';
    alert(/not enough tokens/i.test(message) ? 'Not enough tokens' : 'Could not upgrade plan', message);
    return false;
  }
  alert('Server plan updated', planKey === 'stone' ? 'This server is on the Stone Guild Tier.' : "This server's guild tier was upgraded with tokens.");
  return true;
}

export async function spendTokensOnMembership(client: SupabaseClient, alert: Alert, tierId: number): Promise<boolean> {
  const { error } = await client.rpc('spend_tokens_for_guild_membership', { p_tier_id: tierId });
  if (error) {
    alert('Not enough tokens', error.message || 'Buy tokens before joining this membership tier.');
    return false;
  }
  alert('Membership active', 'Your server membership was purchased with tokens.');
  return true;
}

/** The checkout return parameters of an address, and the address without them. */
export function readCheckoutReturn(href: string): { outcome: 'success' | 'cancel' | null; cleaned: string } {
  const url = new URL(href);
  const success = url.searchParams.get('billing_success') === '1';
  const cancel = url.searchParams.get('billing_cancel') === '1';
  if (!success && !cancel) return { outcome: null, cleaned: href };
  url.searchParams.delete('billing_success');
  url.searchParams.delete('billing_cancel');
  return { outcome: success ? 'success' : 'cancel', cleaned: `${url.pathname}${url.search}${url.hash}` };
}

/** A route carrying the checkout return parameters of the current address, so the shell still sees them. */
export function withCheckoutReturn(route: string, href: string): string {
  const url = new URL(href);
  const kept = new URLSearchParams();
  for (const key of ['billing_success', 'billing_cancel']) {
    const value = url.searchParams.get(key);
    if (value === '1') kept.set(key, value);
  }
  const query = kept.toString();
  return query && !route.includes('?') ? `${route}?${query}` : route;
}

export const CHECKOUT_RELOAD_DELAYS_MS = [0, 1500, 3500, 7000];

/** Handles a return from the payment page once: cleans the address, alerts, and reloads the user row. */
export function handleCheckoutReturn(alert: Alert, reloadUser: () => void): () => void {
  if (typeof window === 'undefined') return () => {};
  const { outcome, cleaned } = readCheckoutReturn(window.location.href);
  if (!outcome) return () => {};
  window.history.replaceState(window.history.state, '', cleaned);
  if (outcome === 'cancel') {
    alert('Checkout canceled', 'No payment was taken.');
    return () => {};
  }
  alert('Payment received', 'Your tokens will appear as soon as Stripe confirms the payment.');
  const timers = CHECKOUT_RELOAD_DELAYS_MS.map((ms) => window.setTimeout(reloadUser, ms));
  return () => timers.forEach((t) => window.clearTimeout(t));
}
