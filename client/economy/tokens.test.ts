import { describe, expect, it } from 'vitest';
import {
  calculateCreatorSplit, centsToTokens, formatTokens, formatTokenUsd, getAccountTierColor, getAccountTierUploadLimitBytes,
  isCustomTokenAmount, monthlyTokenLabel, readTokenBalance, tokensToUsdCents,
} from './tokens';
import { formatGuildPlanPriceLabel } from '../servers/catalog';

describe('token formatting', () => {
  it.each([
    [0, '0 tokens', '$0.00'],
    [-5, '0 tokens', '$0.00'],
    [Number.NaN, '0 tokens', '$0.00'],
    ['12' as unknown as number, '0 tokens', '$0.00'],
    [Infinity, '0 tokens', '$0.00'],
    [1, '1 tokens', '$0.01'],
    [99.5, '100 tokens', '$1.00'],
    [1000, '1,000 tokens', '$10.00'],
    [100_000, '100,000 tokens', '$1000.00'],
  ])('%s → %s, %s', (n, tokens, usd) => {
    expect(formatTokens(n)).toBe(tokens);
    expect(formatTokenUsd(n)).toBe(usd);
  });

  it('converts between tokens and cents only for finite positive numbers', () => {
    expect([tokensToUsdCents(250), tokensToUsdCents(-1), tokensToUsdCents(Number.NaN), centsToTokens(1.4), centsToTokens(0)]).toEqual([250, 0, 0, 1, 0]);
    expect(monthlyTokenLabel(2500)).toBe('2,500 tokens/mo');
    expect(formatGuildPlanPriceLabel('business')).toBe('$25.00/mo · 2,500 tokens/mo');
    expect(formatGuildPlanPriceLabel('stone')).toBe('');
  });

  it.each([
    [1, 1, 0],
    [10, 1, 9],
    [499, 50, 449],
    [0, 0, 0],
    [-20, 0, 0],
    [1000, 100, 900],
  ])('splits %s into a fee of %s and a creator share of %s', (gross, fee, net) => {
    expect(calculateCreatorSplit(gross)).toEqual({ grossTokens: Math.max(0, gross), platformFeeTokens: fee, creatorNetTokens: net });
  });
});

describe('key tiers and balances', () => {
  it.each([
    ['', 26_214_400, '#CD7F32'],
    ['free', 26_214_400, '#CD7F32'],
    [' Gold ', 524_288_000, '#F5C842'],
    ['PLATINUM', 1_073_741_824, '#A78BFA'],
    ['mythic', 26_214_400, '#CD7F32'],
    [null, 26_214_400, '#CD7F32'],
  ])('tier %j uploads %s bytes in %s', (tier, bytes, color) => {
    expect(getAccountTierUploadLimitBytes(tier)).toBe(bytes);
    expect(getAccountTierColor(tier)).toBe(color);
  });

  it('reads the balance from token_balance, then key_credit_balance, else 0', () => {
    expect([
      readTokenBalance({ token_balance: 7, key_credit_balance: 3 }),
      readTokenBalance({ key_credit_balance: 3 }),
      readTokenBalance({ token_balance: '9' }),
      readTokenBalance(null),
    ]).toEqual([7, 3, 0, 0]);
  });

  it.each([[99, false], [100, true], [100_000, true], [100_001, false], [150.5, false]])('custom amount %s buyable: %s', (n, ok) => {
    expect(isCustomTokenAmount(n)).toBe(ok);
  });
});
