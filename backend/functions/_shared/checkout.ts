// Rules of create-platform-checkout shared by the hosted function and its tests (the local server applies
// the same rules natively and runs the same case table, checkout-cases.json).
export const TOKEN_PACKS = [
  { key: 'token_pack_100', label: '100 Tokens', quantity: 100 },
  { key: 'token_pack_500', label: '500 Tokens', quantity: 500 },
  { key: 'token_pack_2500', label: '2,500 Tokens', quantity: 2500 },
] as const;
export const TOKEN_USD_CENTS = 1;
export const MAX_CUSTOM_TOKENS = 100_000;

export interface CheckoutPlan {
  planKey: string;
  label: string;
  quantity: number;
  amountCents: number;
}

const grouped = (n: number) => String(n).replace(/\B(?=(\d{3})+(?!\d))/g, ',');

/** The price of a checkout request, computed here and never taken from the request. */
export function planCheckout(body: unknown): CheckoutPlan | { error: string } {
  if (typeof body !== 'object' || body === null || Array.isArray(body)) return { error: 'Invalid request body.' };
  const b = body as Record<string, unknown>;
  if (b.kind !== 'platform_token_pack') return { error: 'Unsupported checkout kind.' };
  if (typeof b.planKey !== 'string') return { error: 'Unknown token pack.' };
  const pack = TOKEN_PACKS.find((p) => p.key === b.planKey);
  if (pack) return { planKey: pack.key, label: pack.label, quantity: pack.quantity, amountCents: pack.quantity * TOKEN_USD_CENTS };
  if (b.planKey !== 'custom_token_pack') return { error: 'Unknown token pack.' };
  const q = b.quantity;
  if (typeof q !== 'number' || !Number.isInteger(q) || q < 1 || q > MAX_CUSTOM_TOKENS)
    return { error: 'Quantity must be a whole number of tokens from 1 to 100,000.' };
  return { planKey: 'custom_token_pack', label: `${grouped(q)} ${q === 1 ? 'Token' : 'Tokens'}`, quantity: q, amountCents: q * TOKEN_USD_CENTS };
}

/** Return addresses must lead back to the app: one of the allowed origins (exact scheme, host and port). */
export function isAllowedReturnUrl(url: unknown, allowedOrigins: readonly string[]): url is string {
  if (typeof url !== 'string' || url.length > 2048 || /[\s\u0000-\u001f\u007f\\]/.test(url)) return false;
  const m = /^([a-z][a-z0-9+.-]*:\/\/[^/?#]*)/i.exec(url);
  if (!m || m[1].includes('@')) return false;
  const origin = m[1].toLowerCase();
  return allowedOrigins.some((o) => o.toLowerCase().replace(/\/+$/, '') === origin);
}

/** A purchase as the payment provider sees it. */
export interface CheckoutOrder extends CheckoutPlan {
  id: string;
  userId: string;
  successUrl: string;
  cancelUrl: string;
}

/** Where the buyer pays: answers the payment page's address for an order. The provider's confirmation
 * (its webhook) completes the purchase with the service role: rpc complete_token_purchase(p_purchase_id). */
export interface PaymentProvider {
  name: string;
  checkoutUrl(order: CheckoutOrder): Promise<string>;
}
