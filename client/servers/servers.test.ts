import { describe, expect, it } from 'vitest';
import blockedTerms from '../accounts/data/blockedTerms.json';
import {
  formatGuildPlanPriceLabel,
  formatUploadLimit,
  generateInviteCode,
  getServerTypeUploadLimitBytes,
  getServerUploadLimitOptions,
  normalizeGuildPlanKey,
  pickHighestOwnedGuildPlan,
  INVITE_CODE_ALPHABET,
  SERVER_TYPES,
} from './catalog';
import { exploreViewModel, featuredSubtitle, planSearch, textSearchFilter } from './directory';
import { getServerJoinActionLabel, getServerPreviewJoinLabel, hasActiveServerSubscription } from './membership';
import type { ServerRecord } from './types';
import { splitServerRules } from './ServerRulesPanel';
import { filterInvitableFriends } from './InviteFriendsDialog';
import { buildServerInsert, canContinue, initialWizardState, normalizeHandleInput, serverIconPath, validateWizard, type WizardState } from './wizard';

const term = (blockedTerms as string[])[0];
const wizard = (patch: Partial<WizardState>): WizardState => ({ ...initialWizardState(), displayName: 'Club', handle: 'club', ...patch });

describe('create-server wizard', () => {
  it.each([
    ['valid', {}, null],
    ['blank name', { displayName: '   ' }, 'Display name is required.'],
    ['short handle', { handle: 'ab' }, 'Handle must be at least 3 characters.'],
    ['name before handle', { displayName: '', handle: 'a' }, 'Display name is required.'],
    ['blocked handle (checked first)', { handle: `x_${term}`, displayName: term }, 'Server handle contains a word that is not allowed.'],
    ['blocked name', { displayName: `The ${term.toUpperCase()} club` }, 'Server name contains a word that is not allowed.'],
    ['blocked bio', { description: `we are ${term.split('').join(' ')}s` }, 'Server bio contains a word that is not allowed.'],
    ['price 0 with subscriptions', { monetizationEnabled: true, subscriptionPrice: '0' }, 'Enter a valid membership price greater than 0 tokens.'],
    ['empty price with subscriptions', { monetizationEnabled: true, subscriptionPrice: '' }, 'Enter a valid membership price greater than 0 tokens.'],
    ['price with subscriptions off', { monetizationEnabled: false, subscriptionPrice: '0' }, null],
    ['price 499', { monetizationEnabled: true, subscriptionPrice: '499' }, null],
  ] as const)('%s', (_name, patch, message) => {
    expect(validateWizard(wizard(patch as Partial<WizardState>))).toBe(message);
  });

  it('lets the details step continue only with a name and a 3-character handle', () => {
    expect(canContinue(wizard({ step: 'details', handle: normalizeHandleInput('ab') }))).toBe(false);
    expect(canContinue(wizard({ step: 'details', displayName: ' ' }))).toBe(false);
    expect(canContinue(wizard({ step: 'details' }))).toBe(true);
    expect(normalizeHandleInput('My Cool-Server_2!')).toBe('mycoolserver_2');
    expect(normalizeHandleInput('x'.repeat(40))).toHaveLength(32);
  });

  it('builds the row: approval only for public servers, price 0 when off, nulls for empty texts', () => {
    const row = buildServerInsert(
      wizard({ visibility: 'private', requireApproval: true, subscriptionPrice: '250', description: '  ', slowModeEnabled: true, slowModeSeconds: 30 }),
      { withBillingStatus: false, inviteCode: 'ABCDEFGH' },
    );
    expect(row).toMatchObject({ require_approval: false, subscription_price: 0, price: 0, description: null, subscription_description: null, slow_mode_seconds: 30, invite_code: 'ABCDEFGH' });
    expect(row).not.toHaveProperty('billing_status');
    const paid = buildServerInsert(wizard({ serverType: 'ruby', monetizationEnabled: true, subscriptionPrice: '499', subscriptionDescription: ' perks ' }), { withBillingStatus: true });
    expect(paid).toMatchObject({ billing_status: 'pending', subscription_price: 499, price: 499, subscription_description: 'perks', require_approval: false, slow_mode_seconds: null });
    expect(buildServerInsert(wizard({}), { withBillingStatus: true }).billing_status).toBe('free');
  });

  it.each([
    ['photo.PNG', '7/icon.png', 'image/png'],
    ['file:///tmp/a.b/pic.webp?x=1', '7/icon.webp', 'image/webp'],
    ['noext', '7/icon.jpg', 'image/jpg'],
    ['evil.p<n>g', '7/icon.jpg', 'image/jpg'],
  ])('icon path of %s', (name, path, contentType) => {
    expect(serverIconPath(7, name)).toEqual({ path, contentType });
  });
});

describe('catalogue', () => {
  it('prices, aliases, ranks and upload limits', () => {
    expect(SERVER_TYPES.map((t) => t.price)).toEqual(['Free', '$10.00/mo · 1,000 tokens/mo', '$25.00/mo · 2,500 tokens/mo', '$50.00/mo · 5,000 tokens/mo']);
    expect(formatGuildPlanPriceLabel('stone')).toBe('');
    expect(['', ' Business ', 'community', 'gold'].map(normalizeGuildPlanKey)).toEqual(['stone', 'ruby', 'stone', 'gold']);
    expect(pickHighestOwnedGuildPlan(['business_lite', 'gold', 'business_pro', 'diamond'])).toBe('diamond');
    expect(pickHighestOwnedGuildPlan([])).toBeNull();
    expect(getServerTypeUploadLimitBytes('BUSINESS')).toBe(524_288_000);
    expect(getServerTypeUploadLimitBytes('unknown')).toBe(26_214_400);
    expect(formatUploadLimit(1_073_741_824)).toBe('1 GB');
    expect(getServerUploadLimitOptions('emerald').map((o) => o.label)).toEqual(['25 MB', '100 MB']);
    expect(getServerUploadLimitOptions('diamond').map((o) => o.label)).toEqual(['25 MB', '100 MB', '500 MB', '1 GB']);
  });

  it('draws invite codes from the alphabet only, rejecting biased bytes', () => {
    let calls = 0;
    // 254 and 255 lie above the largest multiple of 54 below 256 and must be skipped.
    const code = generateInviteCode((n) => (calls++ === 0 ? new Uint8Array(n).fill(255) : Uint8Array.from({ length: n }, (_, i) => i)));
    expect(code).toBe(INVITE_CODE_ALPHABET.slice(0, 8));
    for (let i = 0; i < 50; i++) expect(generateInviteCode()).toMatch(/^[ABCDEFGHJKMNPQRSTUVWXYZabcdefghjkmnpqrstuvwxyz23456789]{8}$/);
  });
});

describe('directory', () => {
  it.each([
    ['', { kind: 'recent' }],
    ['  h/Gam%  ', { kind: 'handle', pattern: 'Gam%' }],
    ['h/', { kind: 'handle', pattern: '' }],
    ['Ab3dEf9Z', { kind: 'invite-code', code: 'Ab3dEf9Z' }],
    ['Ab3dEf9', { kind: 'text', text: 'Ab3dEf9' }],
    ['Ab3dEf9Zq', { kind: 'text', text: 'Ab3dEf9Zq' }],
    ['ab cd ef', { kind: 'text', text: 'ab cd ef' }],
  ])('plans %j', (query, plan) => {
    expect(planSearch(query)).toEqual(plan);
  });

  it('quotes the search text so it cannot add conditions', () => {
    expect(textSearchFilter('a,b).or(x "q" \\')).toBe(
      ['display_name', 'handle', 'description'].map((c) => `${c}.ilike."%a,b).or(x \\"q\\" \\\\%"`).join(','),
    );
  });

  const server = (id: number, display_name: string, member_count: number, category?: string, extra: Partial<ServerRecord> = {}): ServerRecord => ({
    id,
    name: display_name,
    display_name,
    member_count,
    category,
    ...extra,
  });

  it('features the first three, counts categories from all results, sorts the filtered list by members then name', () => {
    const results = [
      server(1, 'Beta', 5, 'gaming'),
      server(2, 'alpha', 5, 'gaming'),
      server(3, 'Zed', 9, 'music'),
      server(4, 'Nocat', 1, undefined),
      server(5, 'Odd', 2, 'not-a-category'),
    ];
    const all = exploreViewModel(results, '', 'all');
    expect(all.featured.map((s) => s.id)).toEqual([1, 2, 3]);
    expect(all.list.map((s) => s.id)).toEqual([3, 2, 1, 5, 4]);
    expect(all.heading).toBe('Popular now');
    expect([all.counts.get('all'), all.counts.get('gaming'), all.counts.get('music'), all.counts.get('other')]).toEqual([5, 2, 1, 2]);
    const gaming = exploreViewModel(results, 'x', 'gaming');
    expect(gaming.list.map((s) => s.id)).toEqual([2, 1]);
    expect(gaming.featured.map((s) => s.id)).toEqual([1, 2, 3]);
    expect(gaming.counts.get('all')).toBe(5);
    expect(gaming.heading).toBe('Search results');
    expect(exploreViewModel(results, '', 'art').list).toEqual([]);
    expect([featuredSubtitle(server(1, 'a', 0, 'art', { handle: 'arty' })), featuredSubtitle(server(1, 'a', 0, 'art')), featuredSubtitle(server(1, 'a', 0))]).toEqual([
      'h/arty',
      'Art & Design',
      'Community',
    ]);
  });
});

describe('membership', () => {
  it('labels the join action by request and approval', () => {
    expect(getServerJoinActionLabel({ pending_join_request: true, require_approval: true })).toBe('Cancel request');
    expect(getServerJoinActionLabel({ require_approval: true })).toBe('Request to join');
    expect(getServerJoinActionLabel({})).toBe('Join');
    expect(getServerPreviewJoinLabel({})).toBe('Join Server');
  });

  it.each([
    [{ id: 1, viewer_subscription_status: ' Trialing ' }, null, true],
    [{ id: 1, current_subscription_status: 'canceled' }, null, false],
    [{ id: 1, is_subscribed: true }, null, true],
    [{ id: 1 }, { server_subscriptions: { '1': { status: 'active' } } }, true],
    [{ id: 1 }, { serverSubscriptions: { '2': { active: true } } }, false],
    [{ id: 1 }, { current_server_subscription_status: 'ACTIVE' }, true],
  ])('active subscription of %j / %j', (server, user, active) => {
    expect(hasActiveServerSubscription(server, user)).toBe(active);
  });
});

describe('server rules', () => {
  it('splits at runs of line breaks, trims and drops empty lines', () => {
    expect(splitServerRules('  Be kind \r\n\r\n\n  \nNo spam\rHave fun  ')).toEqual(['Be kind', 'No spam', 'Have fun']);
    expect(splitServerRules(null)).toEqual([]);
  });
});

describe('invite friends', () => {
  it('keeps friends whose username, display name or e-mail contains the query', () => {
    const friends = [
      { auth_id: '1', username: 'ann', display_name: 'Ann Lee', email: 'ann@x.org' },
      { auth_id: '2', username: 'bo', display_name: null, email: 'BO@LEE.example' },
      { auth_id: '3', username: 'cy', display_name: 'Cy', email: null },
    ];
    expect(filterInvitableFriends(friends, '  LEE ').map((f) => f.auth_id)).toEqual(['1', '2']);
    expect(filterInvitableFriends(friends, '').map((f) => f.auth_id)).toEqual(['1', '2', '3']);
    expect(filterInvitableFriends(friends, 'zz')).toEqual([]);
  });
});
