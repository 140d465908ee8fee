// Server settings: the membership tiers a server sells, each with its role.

import { useCallback, useEffect, useState } from 'react';
import { backend } from '../backend/client';
import { dialogs } from '../runtime/dialogs';
import { THEME } from '../theme/tokens';
import { formatUploadLimit, getServerTypeUploadLimitBytes, getServerUploadLimitOptions } from '../servers/catalog';
import type { ServerRoleRecord } from '../servers/roles';
import { buttonStyle, Field, Switch, ui } from '../servers/ui';
import { loadServerTiers, saveTier, tierPrice, tierUploadLimit, type MembershipTier, type TierDraft } from './membershipService';
import { calculateCreatorSplit, groupTokens, monthlyTokenLabel } from './tokens';

const BASE_ROLES = new Set(['owner', 'member', 'admin', 'mod', 'moderator']);

export function MembershipTiersSection({
  serverId, serverType, monetizationEnabled, roles, onServerChanged, onRolesChanged, onChannelsChanged,
}: {
  serverId: number;
  serverType: unknown;
  monetizationEnabled: boolean;
  roles: ServerRoleRecord[];
  onServerChanged: (patch: { monetization_enabled: boolean }) => void;
  onRolesChanged: () => void;
  onChannelsChanged?: () => void;
}) {
  const [tiers, setTiers] = useState<MembershipTier[]>([]);
  const [gated, setGated] = useState(0);
  const [draft, setDraft] = useState<TierDraft | null>(null);
  const [saving, setSaving] = useState(false);
  const cap = getServerTypeUploadLimitBytes(serverType);

  const reload = useCallback(async () => {
    setTiers(await loadServerTiers(backend, serverId));
    const { count } = await backend.from('channels').select('id', { count: 'exact', head: true }).eq('server_id', serverId).not('tier_id', 'is', null);
    setGated(count ?? 0);
  }, [serverId]);
  useEffect(() => void reload(), [reload]);

  const toggle = async (on: boolean) => {
    onServerChanged({ monetization_enabled: on });
    const { error } = await backend.from('servers').update({ monetization_enabled: on }).eq('id', serverId);
    if (error) {
      onServerChanged({ monetization_enabled: !on });
      dialogs.showAlert('Error', error.message);
    }
  };
  const save = async () => {
    if (!draft) return;
    setSaving(true);
    try {
      const problem = await saveTier(backend, serverId, serverType, draft, tiers.length);
      if (problem) {
        dialogs.showAlert('Error', problem);
        return;
      }
      setDraft(null);
      await reload();
      onRolesChanged();
    } finally {
      setSaving(false);
    }
  };
  const remove = async (tier: MembershipTier) => {
    if (!dialogs.confirm('Delete Tier', `Delete "${tier.name}"? Channels using it will become public.`)) return;
    const { error } = await backend.from('subscription_tiers').delete().eq('id', tier.id);
    if (error) {
      dialogs.showAlert('Error', error.message);
      return;
    }
    if (draft?.id === tier.id) setDraft(null);
    await reload();
    onChannelsChanged?.();
  };

  const price = draft ? Math.round(Number(draft.price)) : 0;
  return (
    <div data-membership-tiers style={{ display: 'flex', flexDirection: 'column', gap: 14 }}>
      <div>
        <h2 style={ui.title}>Server memberships</h2>
        <p style={{ ...ui.subtitle, marginTop: 4 }}>Create token-priced roles, attach them to channels, and let members unlock those areas from the server memberships panel.</p>
      </div>
      <Switch label={monetizationEnabled ? 'Enabled' : 'Disabled'} description="" checked={monetizationEnabled} onChange={(v) => void toggle(v)} />
      <div style={{ display: 'flex', gap: 24 }}>
        <Figure label="Paid tiers" value={String(tiers.length)} />
        <Figure label="Listed monthly tokens" value={groupTokens(tiers.reduce((sum, t) => sum + tierPrice(t), 0))} />
        <Figure label="Gated channels" value={String(gated)} />
      </div>
      <p style={ui.hint}>Paid tiers create server roles. Members spend tokens, Halvane keeps 10%, and the creator share becomes cashout-eligible earnings.</p>
      {tiers.map((t) => (
        <div key={t.id} data-tier-row={t.name} style={{ display: 'flex', alignItems: 'center', gap: 8, padding: 10, border: '1px solid #333', borderRadius: 8 }}>
          <div style={{ flex: 1 }}>
            <div style={{ color: THEME.headerText, fontWeight: 700 }}>{t.name} - {monthlyTokenLabel(tierPrice(t))}</div>
            <div style={ui.hint}>
              Role: {t.role_id ? t.name : 'None'}
              {t.description ? ` - ${t.description}` : ''} - Uploads up to {formatUploadLimit(tierUploadLimit(t, cap))}
            </div>
          </div>
          <button type="button" style={buttonStyle('secondary')} onClick={() => setDraft({ id: t.id, name: t.name, price: String(tierPrice(t)), description: t.description ?? '', roleId: t.role_id, uploadLimit: tierUploadLimit(t, cap) })}>Edit</button>
          <button type="button" style={buttonStyle('ghost')} onClick={() => void remove(t)}>Delete</button>
        </div>
      ))}
      {!draft ? (
        <button type="button" style={buttonStyle('secondary')} onClick={() => setDraft({ name: '', price: '', description: '', roleId: null, uploadLimit: cap })}>+ Add Paid Tier</button>
      ) : (
        <div data-tier-editor style={{ display: 'flex', flexDirection: 'column', gap: 10, padding: 12, border: `1px solid ${THEME.accentBorder}`, borderRadius: 10 }}>
          <strong style={{ color: THEME.headerText }}>{draft.id ? `Edit: ${draft.name}` : 'New Paid Tier'}</strong>
          <Field label="NAME">
            <input style={ui.input} placeholder="Supporter" maxLength={30} value={draft.name} onChange={(e) => setDraft({ ...draft, name: e.target.value })} />
          </Field>
          <Field label="MONTHLY TOKEN PRICE" hint={price > 0 ? `You receive ${groupTokens(calculateCreatorSplit(price).creatorNetTokens)} tokens after Halvane's 10% fee.` : undefined}>
            <input style={ui.input} inputMode="numeric" placeholder="499" value={draft.price} onChange={(e) => setDraft({ ...draft, price: e.target.value.replace(/\D/g, '').slice(0, 7) })} />
          </Field>
          <Field label="DESCRIPTION">
            <input style={ui.input} placeholder="Access to supporter channels" maxLength={240} value={draft.description} onChange={(e) => setDraft({ ...draft, description: e.target.value })} />
          </Field>
          <Field label="ROLE" hint="Subscribers receive this role. Use the role permissions for moderation-style perks and set channel access in Channels.">
            <select style={ui.input} value={draft.roleId ?? ''} onChange={(e) => setDraft({ ...draft, roleId: e.target.value ? Number(e.target.value) : null })}>
              <option value="">Auto-create</option>
              {roles.filter((r) => !BASE_ROLES.has(r.name.trim().toLowerCase())).map((r) => <option key={r.id} value={r.id}>{r.name}</option>)}
            </select>
          </Field>
          <Field label="UPLOAD LIMIT" hint={`This tier can raise member uploads up to ${formatUploadLimit(cap)}, the current guild tier cap.`}>
            <select style={ui.input} value={draft.uploadLimit} onChange={(e) => setDraft({ ...draft, uploadLimit: Number(e.target.value) })}>
              {getServerUploadLimitOptions(serverType).map((o) => <option key={o.value} value={o.value}>{o.label}</option>)}
            </select>
          </Field>
          <div style={{ display: 'flex', gap: 8 }}>
            <button type="button" style={buttonStyle('secondary')} onClick={() => setDraft(null)}>Cancel</button>
            <button type="button" style={buttonStyle('primary', saving)} disabled={saving} onClick={() => void save()}>{saving ? '...' : 'Save'}</button>
          </div>
        </div>
      )}
    </div>
  );
}

function Figure({ label, value }: { label: string; value: string }) {
  return (
    <div>
      <div style={{ fontSize: 20, fontWeight: 800, color: THEME.headerText }}>{value}</div>
      <div style={ui.hint}>{label}</div>
    </div>
  );
}
