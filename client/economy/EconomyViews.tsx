// The Shop and Key Tier views of the shell, with the shared purchase dialog and the checkout return.

import { useCallback, useEffect, useRef, useState } from 'react';
import { backend } from '../backend/client';
import { PRODUCT_WEBSITE_URL } from '../runtime/config';
import { showAlert } from '../runtime/dialogs';
import { isWebPageContext } from '../runtime/platform';
import { useShellUser } from '../runtime/shellUser';
import { THEME } from '../theme/tokens';
import { decidePurchase, PurchaseDialog, type PaymentMethod, type PurchaseItem } from './PurchaseDialog';
import { fetchMyUserRow, handleCheckoutReturn, spendTokensOnKeyTier, startPlatformCheckout } from './economyService';
import {
  ACCOUNT_TIERS, CUSTOM_TOKEN_PACK, formatTokens, formatTokenUsd, groupTokens, isCustomTokenAmount, liveAccountTier,
  readTokenBalance, TOKEN_PACKS, type TokenPack,
} from './tokens';

const page: React.CSSProperties = { height: '100%', overflowY: 'auto', padding: 16, boxSizing: 'border-box', color: THEME.text };
const cardStyle: React.CSSProperties = { border: '1px solid #333', borderRadius: 10, padding: 14, margin: '10px 0', background: 'rgba(255,255,255,0.03)' };
const btn: React.CSSProperties = { padding: '6px 12px', borderRadius: 6, border: `1px solid ${THEME.accentBorder}`, background: THEME.accentDim, color: THEME.text, cursor: 'pointer', marginRight: 8 };

/** The current user, a reload that merges the user's fresh row into it, and the checkout return watch. */
export function useEconomyUser() {
  const { currentUser, setCurrentUser } = useShellUser();
  const userId = currentUser?.id;
  const latest = useRef(currentUser);
  latest.current = currentUser;
  const reloadUser = useCallback(async () => {
    if (!userId) return;
    const row = await fetchMyUserRow(backend, userId);
    if (row) setCurrentUser({ ...(latest.current ?? { id: userId }), ...row, id: userId });
  }, [userId, setCurrentUser]);
  return { currentUser, balance: readTokenBalance(currentUser as never), reloadUser };
}

/** Watches for a return from the payment page once the user is known (the shell and the Key Tier view). */
export function useCheckoutReturn(reloadUser: (() => void) | null) {
  const reload = useRef(reloadUser);
  reload.current = reloadUser;
  const ready = reloadUser !== null;
  useEffect(() => (ready ? handleCheckoutReturn(showAlert, () => reload.current?.()) : undefined), [ready]);
}

/** Starts token checkouts; `loading` is the plan key whose checkout is starting. */
export function usePlatformCheckout() {
  const [loading, setLoading] = useState<string | null>(null);
  const startCheckout = useCallback(async (planKey: string, serverId?: number, quantity?: number) => {
    setLoading(planKey);
    try {
      return await startPlatformCheckout(backend, showAlert, planKey, quantity, serverId);
    } finally {
      setLoading(null);
    }
  }, []);
  return { loading, startCheckout };
}

/** Spends tokens on a key tier; `loading` is the tier key being bought. */
export function useTierCheckout(reloadUser: () => Promise<void>) {
  const [loading, setLoading] = useState<string | null>(null);
  const spendOnTier = useCallback(
    async (tier: string, report = true) => {
      setLoading(tier);
      try {
        if (!(await spendTokensOnKeyTier(backend, showAlert, tier))) return false;
        if (report) {
          await reloadUser();
          showAlert('Key upgraded', 'Your account key was upgraded with tokens.');
        }
        return true;
      } finally {
        setLoading(null);
      }
    },
    [reloadUser],
  );
  return { loading, spendOnTier };
}

/** The Key Tier screen: the shell's view, or the route screen with a back arrow (`onBack`). */
export function KeyTierView({ onBack }: { onBack?: () => void } = {}) {
  const { currentUser, balance, reloadUser } = useEconomyUser();
  useCheckoutReturn(() => void reloadUser());
  const tierCheckout = useTierCheckout(reloadUser);
  const checkout = usePlatformCheckout();
  const [dialog, setDialog] = useState<{ item: PurchaseItem; method: PaymentMethod } | null>(null);
  const current = liveAccountTier(currentUser as never);
  const loading = tierCheckout.loading ?? checkout.loading;
  const header = (
    <header style={{ display: 'flex', alignItems: 'center', gap: 10 }}>
      {onBack ? (
        <button type="button" aria-label="Back" onClick={onBack} style={{ border: 0, background: 'transparent', color: THEME.text, fontSize: 20, cursor: 'pointer' }}>←</button>
      ) : null}
      <h2 style={{ margin: '0 0 4px' }}>{isWebPageContext() ? 'Key Tier' : 'Manage Tokens'}</h2>
    </header>
  );

  if (!isWebPageContext()) {
    return (
      <section data-main-view="tiers" aria-label="Manage Tokens" style={page}>
        {header}
        <p style={{ color: THEME.subtext }}>
          Buy tokens at
          <br />
          {PRODUCT_WEBSITE_URL}
        </p>
      </section>
    );
  }

  return (
    <section data-main-view="tiers" aria-label="Key Tier" style={page}>
      {header}
      <p style={{ color: THEME.subtext, marginTop: 0 }}>Spend tokens on key tiers, guild tiers, and server memberships.</p>
      {ACCOUNT_TIERS.map((t) => (
        <div key={t.key} style={{ ...cardStyle, borderColor: t.color }} data-key-tier={t.key}>
          <div style={{ fontWeight: 700, color: t.color }}>{t.label.toUpperCase()}</div>
          {t.tokenCost ? (
            <div>
              <span>{formatTokenUsd(t.tokenCost)}/mo</span> <span style={{ color: THEME.subtext }}>or {formatTokens(t.tokenCost)}</span>
            </div>
          ) : (
            <div>Free</div>
          )}
          <ul style={{ paddingLeft: 0, listStyle: 'none' }}>
            {t.features.map((f) => <li key={f}>* {f}</li>)}
          </ul>
          {t.key === current ? (
            <strong>Current Plan</strong>
          ) : t.tokenCost ? (
            <div>
              {(['direct', 'tokens'] as const).map((method) => (
                <button
                  key={method}
                  type="button"
                  style={btn}
                  disabled={loading !== null}
                  onClick={() =>
                    setDialog({
                      method,
                      item: { key: t.key, kind: 'Key Tier', name: t.label, badgeColor: t.color, features: t.features, tokenCost: t.tokenCost!, dollarPrice: `${formatTokenUsd(t.tokenCost)}/mo` },
                    })
                  }
                >
                  {method === 'direct' ? (tierCheckout.loading === t.key ? 'Opening...' : `${formatTokenUsd(t.tokenCost)} / mo`) : `${formatTokens(t.tokenCost)} / mo`}
                </button>
              ))}
            </div>
          ) : null}
        </div>
      ))}
      <p style={{ color: THEME.subtext }}>Key tiers renew monthly from your token balance. Buy tokens separately when you need more.</p>
      <PurchaseDialog
        item={dialog?.item ?? null}
        open={dialog !== null}
        preselected={dialog?.method ?? 'tokens'}
        balance={balance}
        loading={loading !== null}
        onClose={() => setDialog(null)}
        onConfirm={(method, autoRenew, enough) => {
          const item = dialog!.item;
          setDialog(null);
          const decision = decidePurchase(method, enough, autoRenew, true, true);
          if (decision === 'spend') void tierCheckout.spendOnTier(item.key);
          else if (decision !== 'none') void checkout.startCheckout(CUSTOM_TOKEN_PACK, undefined, item.tokenCost);
        }}
      />
    </section>
  );
}

export function ShopView() {
  const { balance } = useEconomyUser();
  const { loading, startCheckout } = usePlatformCheckout();
  const [pack, setPack] = useState<TokenPack | null>(null);
  const [custom, setCustom] = useState('');
  const amount = custom ? Number(custom) : 0;
  const buy = (planKey: string, quantity?: number) => startCheckout(planKey, undefined, quantity);

  return (
    <section data-main-view="shop" aria-label="Shop" style={page}>
      <h2 style={{ margin: '0 0 4px' }}>Shop</h2>
      <p style={{ color: THEME.subtext, marginTop: 0 }}>Buy tokens for key tiers, guild tiers, server memberships, and future shop items.</p>
      <div style={cardStyle} data-token-balance={balance}>
        <div style={{ color: THEME.subtext }}>Current token balance</div>
        <div style={{ fontSize: 24, fontWeight: 700 }}>{groupTokens(balance)} tokens</div>
        <div style={{ color: THEME.subtext }}>1 token = $0.01</div>
      </div>
      {TOKEN_PACKS.map((p) => (
        <button key={p.key} type="button" data-token-pack={p.key} onClick={() => setPack(p)} style={{ ...cardStyle, display: 'block', width: '100%', textAlign: 'left', color: THEME.text, cursor: 'pointer' }}>
          <div style={{ fontWeight: 700 }}>{p.label}</div>
          <div style={{ color: THEME.subtext }}>{groupTokens(p.quantity)} tokens for key tiers, guild tiers, and memberships.</div>
          <div>{p.price}</div>
        </button>
      ))}
      <div style={cardStyle}>
        <div style={{ fontWeight: 700 }}>Custom Tokens</div>
        <div style={{ color: THEME.subtext }}>Choose any amount from 100 to 100,000 tokens.</div>
        <input
          inputMode="numeric"
          placeholder="1000"
          aria-label="Custom token amount"
          value={custom}
          onChange={(e) => setCustom(e.target.value.replace(/\D/g, '').slice(0, 7))}
          style={{ margin: '8px 8px 0 0', padding: 6 }}
        />
        <button type="button" style={btn} disabled={!isCustomTokenAmount(amount) || loading !== null} onClick={() => void buy(CUSTOM_TOKEN_PACK, amount)}>
          {loading === CUSTOM_TOKEN_PACK ? 'Opening...' : `Buy - $${(amount / 100).toFixed(2)}`}
        </button>
      </div>
      {pack ? (
        <div style={{ position: 'fixed', inset: 0, background: 'rgba(0,0,0,0.6)', display: 'flex', alignItems: 'center', justifyContent: 'center', zIndex: 5000 }}>
          <div role="dialog" aria-modal="true" aria-label={pack.label} style={{ background: '#1E1F22', borderRadius: 12, padding: 20, width: 380, color: THEME.text }}>
            <div style={{ display: 'flex' }}>
              <div style={{ flex: 1, fontSize: 12, color: THEME.subtext }}>TOKEN PACK</div>
              <button type="button" aria-label="Close" onClick={() => setPack(null)} style={{ background: 'none', border: 'none', color: THEME.subtext, cursor: 'pointer' }}>×</button>
            </div>
            <h3 style={{ margin: '4px 0' }}>{pack.label}</h3>
            <p>Adds {groupTokens(pack.quantity)} tokens to your account after checkout.</p>
            <table style={{ width: '100%' }}>
              <tbody>
                <tr><td>Price</td><td style={{ textAlign: 'right' }}>{pack.price}</td></tr>
                <tr><td>Tokens added</td><td style={{ textAlign: 'right' }}>{formatTokens(pack.quantity)}</td></tr>
                <tr><td>Current balance</td><td style={{ textAlign: 'right' }}>{formatTokens(balance)}</td></tr>
                <tr><td>After purchase</td><td style={{ textAlign: 'right' }}>{formatTokens(balance + pack.quantity)}</td></tr>
              </tbody>
            </table>
            <p style={{ fontWeight: 700, marginBottom: 0 }}>Tokens can be used for</p>
            <p style={{ margin: 0 }}>Key tiers, guild tiers, server memberships, and future shop items.</p>
            <p style={{ color: THEME.subtext, fontSize: 12 }}>1 token = $0.01. Tokens are added after Stripe confirms checkout.</p>
            <button type="button" style={{ ...btn, width: '100%' }} disabled={loading !== null} onClick={() => void buy(pack.key)}>
              {loading === pack.key ? 'Opening...' : `Buy for ${pack.price}`}
            </button>
            <p style={{ color: THEME.subtext, fontSize: 12 }}>Secure checkout opens in your browser. Your balance refreshes after payment.</p>
          </div>
        </div>
      ) : null}
    </section>
  );
}
