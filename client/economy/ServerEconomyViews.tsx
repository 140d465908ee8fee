// The guild tier view (owners) and the memberships view (members) of the selected server.

import { useState } from 'react';
import { backend } from '../backend/client';
import { notifyChannelsChanged } from '../channels/channelService';
import { showAlert } from '../runtime/dialogs';
import { billedServerType, formatUploadLimit, getServerTypeUploadLimitBytes, GUILD_PLAN_TOKEN_COSTS, normalizeGuildPlanKey, SERVER_TYPES } from '../servers/catalog';
import { mergeServerUpdate, myServerRecords, reloadMyServers } from '../servers/serverStore';
import { THEME } from '../theme/tokens';
import { decidePurchase, PurchaseDialog, type PaymentMethod, type PurchaseItem } from './PurchaseDialog';
import { spendTokensOnGuildPlan, spendTokensOnMembership, startPlatformCheckout } from './economyService';
import { useEconomyUser } from './EconomyViews';
import { tierPrice, tierUploadLimit } from './membershipService';
import { useServerMemberships } from './useServerMemberships';
import { CUSTOM_TOKEN_PACK, formatTokens, formatTokenUsd, groupTokens, monthlyTokenLabel } from './tokens';

const page: React.CSSProperties = { height: '100%', overflowY: 'auto', padding: 16, boxSizing: 'border-box', color: THEME.text };
const cardStyle: React.CSSProperties = { border: '1px solid #333', borderRadius: 10, padding: 14, margin: '10px 0' };
const btn: React.CSSProperties = { padding: '6px 12px', borderRadius: 6, border: `1px solid ${THEME.accentBorder}`, background: THEME.accentDim, color: THEME.text, cursor: 'pointer', marginRight: 8 };

type Dialog = { item: PurchaseItem; method: PaymentMethod } | null;

function useServer(serverId: string | number | null | undefined) {
  return myServerRecords().find((s) => String(s.id) === String(serverId)) as (Record<string, unknown> & { id: number | string }) | undefined;
}
const serverName = (s: Record<string, unknown> | undefined, fallback: string) => String(s?.display_name || s?.name || fallback);

export function GuildTierView({ serverId }: { serverId: string | number | null | undefined }) {
  const server = useServer(serverId);
  const { currentUser, balance, reloadUser } = useEconomyUser();
  const [loading, setLoading] = useState<string | null>(null);
  const [dialog, setDialog] = useState<Dialog>(null);
  const current = normalizeGuildPlanKey(server?.server_type);
  const currentLabel = SERVER_TYPES.find((t) => t.key === current)?.label ?? 'Stone Guild Tier';

  const buy = async (key: string) => {
    if (!server || String(server.my_role ?? '').toLowerCase() !== 'owner') return;
    setLoading(key);
    try {
      if (await spendTokensOnGuildPlan(backend, showAlert, Number(server.id), key)) {
        mergeServerUpdate({ id: server.id, server_type: key, billing_status: key === 'stone' ? 'free' : 'active' });
        await reloadUser();
        await reloadMyServers(backend, currentUser?.id);
      }
    } finally {
      setLoading(null);
    }
  };

  return (
    <section data-main-view="guild-tiers" aria-label="Guild Tier" style={page}>
      <h2 style={{ margin: 0 }}>◆ Guild Tier</h2>
      <p style={{ color: THEME.subtext }}>
        {serverName(server, 'This server')} is on the {currentLabel}. Paid guild tiers can be purchased with direct payment or tokens.
        {currentUser ? ` ${groupTokens(balance)} tokens available.` : ''} 1 token equals 1 US penny.
      </p>
      {SERVER_TYPES.map((t) => {
        const cost = t.key === 'stone' ? 0 : GUILD_PLAN_TOKEN_COSTS[t.key];
        const features = t.features.length ? t.features : ['Core plan features'];
        const item: PurchaseItem = { key: t.key, kind: 'Guild Tier', name: t.label, badgeColor: THEME.accent, features, tokenCost: cost, dollarPrice: `${formatTokenUsd(cost)}/mo` };
        return (
          <div key={t.key} style={cardStyle} data-guild-tier={t.key}>
            <div style={{ fontWeight: 700 }}>{t.label.toUpperCase()}</div>
            <div>{cost ? `${formatTokenUsd(cost)}/mo or ${formatTokens(cost)}` : t.price}</div>
            <div style={{ color: THEME.subtext }}>{t.description}</div>
            <ul style={{ listStyle: 'none', paddingLeft: 0 }}>{features.map((f) => <li key={f}>✓ {f}</li>)}</ul>
            {t.key === current ? (
              <strong>Current plan</strong>
            ) : cost ? (
              <>
                <button type="button" style={btn} disabled={loading !== null} onClick={() => setDialog({ item, method: 'direct' })}>
                  {loading === t.key ? 'Opening...' : `Direct · ${formatTokenUsd(cost)}/mo`}
                </button>
                <button type="button" style={btn} disabled={loading !== null} onClick={() => setDialog({ item, method: 'tokens' })}>Tokens · {formatTokens(cost)}/mo</button>
              </>
            ) : (
              <button type="button" style={btn} disabled={loading !== null} onClick={() => void buy('stone')}>{loading === 'stone' ? 'Updating...' : 'Switch to Stone'}</button>
            )}
          </div>
        );
      })}
      <p style={{ color: THEME.subtext }}>Guild tier upgrades are paid by the server owner with direct payment or tokens. Server memberships are bought separately by members for more access.</p>
      <EconomyDialog dialog={dialog} balance={balance} loading={loading !== null} onClose={() => setDialog(null)} onSpend={(item) => void buy(item.key)} setLoading={setLoading} />
    </section>
  );
}

export function MembershipsView({ serverId }: { serverId: string | number | null | undefined }) {
  const server = useServer(serverId);
  const { currentUser, balance, reloadUser } = useEconomyUser();
  const memberships = useServerMemberships(Number(serverId) || null);
  const [loading, setLoading] = useState<string | null>(null);
  const [dialog, setDialog] = useState<Dialog>(null);
  // A tier grants no more than the plan the server has paid for (unknown server: as stored).
  const cap = server ? getServerTypeUploadLimitBytes(billedServerType(server as { server_type?: unknown })) : Number.POSITIVE_INFINITY;

  const buy = async (tierId: string) => {
    setLoading(tierId);
    try {
      if (await spendTokensOnMembership(backend, showAlert, Number(tierId))) {
        await reloadUser();
        await memberships.reload();
        if (serverId) notifyChannelsChanged(serverId);
      }
    } finally {
      setLoading(null);
    }
  };

  return (
    <section data-main-view="guild-memberships" aria-label="Server memberships" style={page}>
      <h2 style={{ margin: 0 }}>🔒 Server memberships</h2>
      <p style={{ color: THEME.subtext }}>
        Join paid roles for {serverName(server, 'this server')}. {currentUser ? `${groupTokens(balance)} tokens available. ` : ''}Members with moderation powers already receive membership perks.
      </p>
      {memberships.tiers.map((t) => {
        const price = tierPrice(t);
        const perks = [t.description, t.role_id ? `Role: ${t.name}` : null, t.upload_limit_bytes ? `Uploads up to ${formatUploadLimit(tierUploadLimit(t, cap))}` : null].filter(Boolean) as string[];
        const item: PurchaseItem = { key: String(t.id), kind: 'Membership', name: t.name || 'Membership', badgeColor: THEME.accent, features: perks.length ? perks : ['Server membership access'], tokenCost: price, dollarPrice: `${formatTokenUsd(price)}/mo` };
        const open = (method: PaymentMethod) => price > 0 && setDialog({ item, method });
        return (
          <div key={t.id} style={cardStyle} data-membership-tier={t.name}>
            <div style={{ fontWeight: 700 }}>{(t.name || 'Membership').toUpperCase()}</div>
            <div>{monthlyTokenLabel(price)}</div>
            {t.description ? <div style={{ color: THEME.subtext }}>{t.description}</div> : null}
            <ul style={{ listStyle: 'none', paddingLeft: 0 }}>{perks.map((p) => <li key={p}>✓ {p}</li>)}</ul>
            <button type="button" style={btn} disabled={loading !== null} onClick={() => open('direct')}>
              {loading === String(t.id) ? 'Opening...' : `${formatTokenUsd(price)} / mo`}
            </button>
            <button type="button" style={btn} disabled={loading !== null} onClick={() => open('tokens')}>{formatTokens(price)} / mo</button>
          </div>
        );
      })}
      <EconomyDialog dialog={dialog} balance={balance} loading={loading !== null} onClose={() => setDialog(null)} onSpend={(item) => void buy(item.key)} setLoading={setLoading} />
    </section>
  );
}

/** The purchase dialog of a server purchase: tokens when the balance covers it, else a checkout of its cost. */
function EconomyDialog({ dialog, balance, loading, onClose, onSpend, setLoading }: {
  dialog: Dialog;
  balance: number;
  loading: boolean;
  onClose: () => void;
  onSpend: (item: PurchaseItem) => void;
  setLoading: (key: string | null) => void;
}) {
  return (
    <PurchaseDialog
      item={dialog?.item ?? null}
      open={dialog !== null}
      preselected={dialog?.method ?? 'tokens'}
      balance={balance}
      loading={loading}
      onClose={onClose}
      onConfirm={(method, autoRenew, enough) => {
        const item = dialog!.item;
        onClose();
        if (decidePurchase(method, enough, autoRenew, true, true) === 'spend') {
          onSpend(item);
          return;
        }
        setLoading(item.key);
        void startPlatformCheckout(backend, showAlert, CUSTOM_TOKEN_PACK, item.tokenCost).finally(() => setLoading(null));
      }}
    />
  );
}
