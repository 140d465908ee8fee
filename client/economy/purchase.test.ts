import { describe, expect, it } from 'vitest';
import { decidePurchase, purchaseDialogTexts, type PurchaseItem } from './PurchaseDialog';
import { buildCheckoutRequest, readCheckoutReturn, withCheckoutReturn } from './economyService';
import { parseRoutePrice, parseTierId } from './membershipService';

const gold: PurchaseItem = { key: 'gold', kind: 'Key Tier', name: 'Gold Key Tier', badgeColor: '#F5C842', features: [], tokenCost: 500, dollarPrice: '$5.00/mo' };

describe('purchase dialog', () => {
  it.each([
    ['tokens', 500, true, 'Pay now - 500 tokens', []],
    ['tokens', 499, true, 'Subscribe - $5.00/mo', ['Insufficient balance - tokens will be purchased automatically at renewal', 'Tokens will be purchased via your payment method at renewal ($5.00)']],
    ['tokens', 499, false, 'Buy tokens first', ['Insufficient balance - tokens will be purchased automatically at renewal', 'Insufficient balance - buy tokens first', 'Your Key Tier will expire after 30 days']],
    ['direct', 9999, true, 'Subscribe - $5.00/mo', []],
  ] as const)('%s with %s tokens, auto-renew %s: %s', (method, balance, autoRenew, confirm, notes) => {
    const t = purchaseDialogTexts(gold, method, balance, autoRenew);
    expect(t.confirm).toBe(confirm);
    expect(t.notes).toEqual(notes);
  });

  it('prices from the token cost when the dollar price is not a dollar text, and shows loading', () => {
    const t = purchaseDialogTexts({ ...gold, dollarPrice: null, tokenCost: 1234 }, 'direct', 0, true, true);
    expect([t.price, t.summary, t.confirm]).toEqual(['$12.34', '$12.34 / month, auto-renews monthly', 'Working...']);
  });

  it.each([
    ['tokens', true, false, true, true, 'spend'],
    ['tokens', false, true, true, true, 'checkout'],
    ['tokens', false, false, true, true, 'custom'],
    ['direct', false, false, true, true, 'checkout'],
    ['direct', false, false, false, false, 'none'],
  ] as const)('%s, enough %s, auto-renew %s → %s', (method, enough, autoRenew, direct, custom, decision) => {
    expect(decidePurchase(method, enough, autoRenew, direct, custom)).toBe(decision);
  });
});

describe('checkout round trip', () => {
  it('asks for a custom quantity only for the custom pack', () => {
    expect(buildCheckoutRequest('http://app', 'token_pack_100', 5)).toEqual({
      kind: 'platform_token_pack', planKey: 'token_pack_100', successUrl: 'http://app/?billing_success=1', cancelUrl: 'http://app/?billing_cancel=1',
    });
    expect(buildCheckoutRequest('http://app', 'custom_token_pack', 250).quantity).toBe(250);
  });

  it.each([
    ['http://app/?billing_cancel=1', 'cancel', '/'],
    ['http://app/x?a=1&billing_success=1#f', 'success', '/x?a=1#f'],
    ['http://app/?billing_success=0', null, 'http://app/?billing_success=0'],
  ])('%s → %s, %s', (href, outcome, cleaned) => {
    expect(withCheckoutReturn('/(shell)', href)).toBe(outcome ? `/(shell)?billing_${outcome}=1` : '/(shell)');
    expect(readCheckoutReturn(href)).toEqual({ outcome, cleaned });
  });
});

describe('membership route address', () => {
  it.each([
    ['12', '499', 12, 499],
    ['0', '499.6', null, 500],
    ['-3', '-10', null, 0],
    ['1e3', 'abc', null, 0],
    ['12abc', '', null, 0],
    ['99999999999999999', '7', null, 7],
    [undefined, undefined, null, 0],
  ])('tierId %j and price %j read as %j and %j', (tierId, price, id, tokens) => {
    expect(parseTierId(tierId)).toBe(id);
    expect(parseRoutePrice(price)).toBe(tokens);
  });
});
