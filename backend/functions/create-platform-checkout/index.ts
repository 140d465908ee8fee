// create-platform-checkout: starts a token purchase for the signed-in caller. The price comes from the plan
// (never from the request); the purchase row (token_purchases) is written with the service role and the
// payment provider answers the payment page's address: {url}, or {error}.
import { createClient } from '@supabase/supabase-js';
import { isAllowedReturnUrl, planCheckout, type CheckoutOrder, type PaymentProvider } from '../_shared/checkout.ts';
import { appOrigins, bearer, corsHeaders, json } from '../_shared/http.ts';

export interface CheckoutDeps {
  env: (name: string) => string | undefined;
  userOf(token: string): Promise<{ id: string } | null>;
  /** Inserts the purchase row (service role). */
  recordPurchase(order: CheckoutOrder, provider: string): Promise<void>;
  /** The configured provider, or null when payments are not set up. */
  provider: PaymentProvider | null;
  newId(): string;
}

export function checkoutHandler(deps: CheckoutDeps) {
  return async (req: Request): Promise<Response> => {
    const origins = appOrigins(deps.env);
    const cors = corsHeaders(req, origins);
    if (req.method === 'OPTIONS') return new Response(null, { status: 204, headers: cors });
    if (req.method !== 'POST') return json(405, { error: 'Method not allowed' }, cors);
    const token = bearer(req);
    const user = token ? await deps.userOf(token) : null;
    if (!user) return json(401, { error: 'Not authenticated' }, cors);
    const body = await req.json().catch(() => null);
    const plan = planCheckout(body);
    if ('error' in plan) return json(400, plan, cors);
    const { successUrl, cancelUrl } = body as Record<string, unknown>;
    if (!isAllowedReturnUrl(successUrl, origins) || !isAllowedReturnUrl(cancelUrl, origins))
      return json(400, { error: 'Return addresses must point to the app.' }, cors);
    if (!deps.provider) return json(503, { error: 'Payments are not configured.' }, cors);
    const order: CheckoutOrder = { ...plan, id: deps.newId(), userId: user.id, successUrl, cancelUrl };
    await deps.recordPurchase(order, deps.provider.name);
    return json(200, { url: await deps.provider.checkoutUrl(order) }, cors);
  };
}

export function hostedDeps(env: (name: string) => string | undefined, provider: PaymentProvider | null): CheckoutDeps {
  const admin = createClient(env('SUPABASE_URL')!, env('SUPABASE_SERVICE_ROLE_KEY')!, {
    auth: { persistSession: false, autoRefreshToken: false },
  });
  return {
    env,
    provider,
    async userOf(token) {
      const { data, error } = await admin.auth.getUser(token);
      return error || !data.user ? null : { id: data.user.id };
    },
    async recordPurchase(order, providerName) {
      const { error } = await admin.from('token_purchases').insert({
        id: order.id,
        user_id: order.userId,
        kind: 'platform_token_pack',
        plan_key: order.planKey,
        quantity: order.quantity,
        amount_cents: order.amountCents,
        success_url: order.successUrl,
        cancel_url: order.cancelUrl,
        provider: providerName,
      });
      if (error) throw new Error(error.message);
    },
    newId() {
      const b = crypto.getRandomValues(new Uint8Array(32));
      return btoa(String.fromCharCode(...b)).replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, '');
    },
  };
}

declare const Deno: { env: { get(name: string): string | undefined }; serve(h: (r: Request) => Promise<Response>): void } | undefined;
// A deployment plugs its payment provider in here; without one the function answers "Payments are not configured.".
if (typeof Deno !== 'undefined') Deno.serve(checkoutHandler(hostedDeps((n) => Deno!.env.get(n), null)));
