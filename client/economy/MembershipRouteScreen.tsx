// The membership route screen (query parameters serverName, price, tierId): join one tier with tokens.

import { useEffect, useState } from 'react';
import { backend } from '../backend/client';
import { showAlert } from '../runtime/dialogs';
import { useAppNavigation, useRouteParams } from '../runtime/navigation';
import { THEME } from '../theme/tokens';
import { spendTokensOnMembership } from './economyService';
import { parseRoutePrice, parseTierId, TIER_COLUMNS, tierPrice, type MembershipTier } from './membershipService';
import { monthlyTokenLabel } from './tokens';

export function MembershipRouteScreen() {
  const params = useRouteParams();
  const { back } = useAppNavigation();
  const tierId = parseTierId(params.tierId);
  // The price shown is the tier's own once it is read, so an address cannot show less than the Backend charges.
  const [price, setPrice] = useState(() => parseRoutePrice(params.price));
  const [joining, setJoining] = useState(false);

  useEffect(() => {
    if (!tierId) return;
    let active = true;
    void backend
      .from('subscription_tiers')
      .select(TIER_COLUMNS)
      .eq('id', tierId)
      .maybeSingle()
      .then(({ data }) => {
        if (active && data) setPrice(tierPrice(data as MembershipTier));
      });
    return () => {
      active = false;
    };
  }, [tierId]);

  const join = async () => {
    if (!tierId) {
      showAlert('Unavailable', 'This membership needs to be opened from the guild tier list.');
      return;
    }
    setJoining(true);
    try {
      if (await spendTokensOnMembership(backend, showAlert, tierId)) back();
    } finally {
      setJoining(false);
    }
  };

  return (
    <div data-subscribe-screen style={{ height: '100%', overflowY: 'auto', boxSizing: 'border-box', padding: 16, color: THEME.text, fontFamily: THEME.fontFamily }}>
      <header style={{ display: 'flex', alignItems: 'center', gap: 10 }}>
        <button type="button" aria-label="Back" onClick={back} style={{ border: 0, background: 'transparent', color: THEME.text, fontSize: 20, cursor: 'pointer' }}>
          {'<'}
        </button>
        <h2 style={{ margin: 0 }}>Server membership</h2>
      </header>
      <div style={{ border: `1px solid ${THEME.accentBorder}`, borderRadius: 12, padding: 16, margin: '16px 0' }}>
        <div style={{ fontWeight: 700, fontSize: 18 }}>{params.serverName ?? ''}</div>
        <div style={{ color: THEME.subtext }}>Monthly membership</div>
        <div data-membership-price style={{ fontSize: 22, fontWeight: 800, margin: '8px 0' }}>{monthlyTokenLabel(price)}</div>
        <p style={{ color: THEME.subtext, margin: 0 }}>{"Spend tokens to access this server's member channels and perks."}</p>
      </div>
      <button
        type="button"
        disabled={joining}
        onClick={() => void join()}
        style={{ width: '100%', padding: 12, borderRadius: 8, border: 'none', background: THEME.accent, color: '#fff', fontWeight: 700, cursor: 'pointer' }}
      >
        {joining ? 'Joining...' : `Join for ${monthlyTokenLabel(price)}`}
      </button>
      <p style={{ color: THEME.subtext, fontSize: 12, textAlign: 'center' }}>1 token equals $0.01. Memberships renew from your token balance.</p>
    </div>
  );
}
