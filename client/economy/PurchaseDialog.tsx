// The purchase confirmation shared by key tiers, guild tiers and memberships.

import { useEffect, useState } from 'react';
import { THEME } from '../theme/tokens';
import { formatTokens, formatTokenUsd } from './tokens';

export type PaymentMethod = 'direct' | 'tokens';

export interface PurchaseItem {
  key: string;
  kind: string;
  name: string;
  badgeColor: string;
  features: string[];
  tokenCost: number;
  dollarPrice?: string | null;
}

export interface PurchaseTexts {
  price: string;
  enough: boolean;
  summary: string;
  notes: string[];
  confirm: string;
}

/** The dialog's texts for a payment method, balance and auto-renew choice. */
export function purchaseDialogTexts(item: PurchaseItem, method: PaymentMethod, balance: number, autoRenew: boolean, loading = false): PurchaseTexts {
  const dollar = item.dollarPrice ?? '';
  const price = dollar.startsWith('$') ? dollar.replace(/\s*\/\s*(mo|month)\s*$/, '') : formatTokenUsd(item.tokenCost);
  const enough = balance >= item.tokenCost;
  const notes: string[] = [];
  let summary: string;
  let confirm: string;
  if (method === 'tokens') {
    summary = `${formatTokens(item.tokenCost)} / month, auto-renews from balance`;
    if (!enough) {
      notes.push('Insufficient balance - tokens will be purchased automatically at renewal');
      notes.push(autoRenew ? `Tokens will be purchased via your payment method at renewal (${price})` : 'Insufficient balance - buy tokens first');
    }
    confirm = enough ? `Pay now - ${formatTokens(item.tokenCost)}` : autoRenew ? `Subscribe - ${price}/mo` : 'Buy tokens first';
  } else {
    summary = `${price} / month, auto-renews monthly`;
    confirm = `Subscribe - ${price}/mo`;
  }
  if (!autoRenew) notes.push(`Your ${item.kind} will expire after 30 days`);
  return { price, enough, summary, notes, confirm: loading ? 'Working...' : confirm };
}

export type PurchaseDecision = 'spend' | 'checkout' | 'custom' | 'none';

/** What confirming does: spend tokens, start a checkout of the item's cost, or nothing. */
export function decidePurchase(method: PaymentMethod, enough: boolean, autoRenew: boolean, offersDirect: boolean, hasCustom: boolean): PurchaseDecision {
  if (method === 'tokens' && enough) return 'spend';
  if ((method === 'direct' || autoRenew || enough) && offersDirect) return 'checkout';
  return hasCustom ? 'custom' : 'none';
}

const overlay: React.CSSProperties = { position: 'fixed', inset: 0, background: 'rgba(0,0,0,0.6)', display: 'flex', alignItems: 'center', justifyContent: 'center', zIndex: 5000 };
const card: React.CSSProperties = { background: '#1E1F22', color: THEME.text, borderRadius: 12, padding: 20, width: 380, maxWidth: '92vw', boxSizing: 'border-box' };
const choice = (on: boolean): React.CSSProperties => ({ flex: 1, padding: 8, borderRadius: 8, border: `1px solid ${on ? THEME.accent : '#444'}`, background: on ? THEME.accentDim : 'transparent', color: THEME.text, cursor: 'pointer' });

export function PurchaseDialog({
  item, open, preselected, balance, loading, onClose, onConfirm,
}: {
  item: PurchaseItem | null;
  open: boolean;
  preselected: PaymentMethod;
  balance: number;
  loading: boolean;
  onClose: () => void;
  onConfirm: (method: PaymentMethod, autoRenew: boolean, enough: boolean) => void;
}) {
  const [method, setMethod] = useState<PaymentMethod>(preselected);
  const [autoRenew, setAutoRenew] = useState(true);
  useEffect(() => {
    if (open) {
      setMethod(preselected);
      setAutoRenew(true);
    }
  }, [open, preselected]);
  if (!open || !item) return null;
  const t = purchaseDialogTexts(item, method, balance, autoRenew, loading);
  return (
    <div style={overlay} data-purchase-dialog={item.key}>
      <div role="dialog" aria-modal="true" aria-label={item.name} style={card}>
        <div style={{ display: 'flex', alignItems: 'center', gap: 10 }}>
          <span style={{ width: 36, height: 36, borderRadius: 18, background: item.badgeColor, display: 'flex', alignItems: 'center', justifyContent: 'center', fontWeight: 700, color: '#111' }}>
            {(item.name[0] ?? '').toUpperCase()}
          </span>
          <div style={{ flex: 1 }}>
            <div style={{ fontWeight: 700 }}>{item.name}</div>
            <div style={{ color: THEME.subtext, fontSize: 12 }}>{item.kind}</div>
          </div>
          <button type="button" aria-label="Close purchase confirmation" onClick={onClose} style={{ background: 'none', border: 'none', color: THEME.subtext, cursor: 'pointer', fontSize: 18 }}>×</button>
        </div>
        <ul style={{ listStyle: 'none', padding: 0, margin: '12px 0' }}>
          {item.features.map((f) => <li key={f}>✓ {f}</li>)}
        </ul>
        <div style={{ fontSize: 12, color: THEME.subtext, marginBottom: 6 }}>Payment method</div>
        <div style={{ display: 'flex', gap: 8 }}>
          <button type="button" aria-pressed={method === 'direct'} style={choice(method === 'direct')} onClick={() => setMethod('direct')}>$ Direct</button>
          <button type="button" aria-pressed={method === 'tokens'} style={choice(method === 'tokens')} onClick={() => setMethod('tokens')}>⬡ Tokens</button>
        </div>
        <p data-purchase-summary>{t.summary}</p>
        {t.notes.map((n) => <p key={n} style={{ color: THEME.subtext, fontSize: 12, margin: '4px 0' }}>{n}</p>)}
        <label style={{ display: 'flex', alignItems: 'center', gap: 8, margin: '8px 0' }}>
          <input type="checkbox" role="switch" checked={autoRenew} onChange={(e) => setAutoRenew(e.target.checked)} /> Auto-renew
        </label>
        <button
          type="button"
          disabled={loading}
          onClick={() => onConfirm(method, autoRenew, t.enough)}
          style={{ width: '100%', padding: 10, borderRadius: 8, border: 'none', background: THEME.accent, color: '#fff', fontWeight: 700, cursor: 'pointer' }}
        >
          {t.confirm}
        </button>
        <p style={{ textAlign: 'center', color: THEME.subtext, fontSize: 12 }}>Cancel anytime in your settings</p>
      </div>
    </div>
  );
}
