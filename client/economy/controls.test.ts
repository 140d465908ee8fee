import { describe, expect, it } from 'vitest';
import { economyControls, serverOffersGuildMemberships, tierUploadLimit } from './membershipService';

describe('economy controls', () => {
  it.each([
    // role, previewing, manage messages, sells → guild tier, membership
    ['owner', false, false, true, true, 'hidden'],
    ['admin', false, false, true, false, 'hidden'],
    ['moderator', false, false, true, false, 'hidden'],
    ['member', false, true, true, false, 'hidden'],
    ['member', false, false, true, false, 'enabled'],
    ['member', false, false, false, false, 'hidden'],
    [null, true, false, true, false, 'disabled'],
    [null, true, false, false, false, 'hidden'],
  ] as const)('%s (previewing %s, manage messages %s, sells %s)', (role, previewing, canManageMessages, sells, guildTier, membership) => {
    expect(economyControls({ role, previewing, canManageMessages, sells })).toEqual({ guildTier, membership });
  });

  it.each([
    [{ monetization_enabled: false, subscription_price: 500 }, [], [], false],
    [{ monetization_enabled: false, subscription_price: 500 }, [{}], [], true],
    [{ monetization_enabled: false }, [], [{ tier_id: 3 }], true],
    [{ monetization_enabled: true }, [], [], true],
    [{ subscription_price: 500 }, [], [], true],
    [{ price: 0 }, [], [{ tier_id: null }], false],
  ])('%j with tiers %j and channels %j sells: %s', (server, tiers, channels, sells) => {
    expect(serverOffersGuildMemberships(server, tiers, channels)).toBe(sells);
  });
});

describe('tier upload limit shown', () => {
  const MB = 1_048_576;
  it.each([
    // stored, plan cap → shown: never more than the paid plan allows (a lapsed plan lowers it), unset shows the cap
    [1024 * MB, 100 * MB, 100 * MB],
    [100 * MB, 1024 * MB, 100 * MB],
    [null, 500 * MB, 500 * MB],
  ])('%s under a cap of %s shows %s', (stored, cap, shown) => {
    expect(tierUploadLimit({ upload_limit_bytes: stored }, cap)).toBe(shown);
  });
});
