// The server settings' Channels section (owners and admins): channels by type, the editor with name and
// required tier, and delete.

import { useCallback, useEffect, useRef, useState, type CSSProperties } from 'react';
import { GLASS, THEME } from '../theme/tokens';
import { CHANNEL_TYPES, normalizeChannelType, type ChannelRecord, type ChannelType } from './channelModel';
import { deleteChannelFromSettings, listServerChannelsForSettings, saveChannelFromSettings } from './channelService';

export interface TierOption {
  id: string | number;
  name: string;
}

interface EditorState {
  channel: ChannelRecord | null;
  type: ChannelType;
  name: string;
  tierId: string | number | null;
}

const chip = (active: boolean): CSSProperties => ({
  padding: '6px 12px',
  borderRadius: 999,
  border: `1px solid ${active ? THEME.accentBorder : GLASS.border}`,
  background: active ? THEME.accentDim : 'transparent',
  color: active ? THEME.headerText : THEME.text,
  fontWeight: 700,
  fontSize: 13,
  cursor: 'pointer',
});
const smallButton = (primary = false): CSSProperties => ({
  padding: '6px 12px',
  borderRadius: 8,
  border: primary ? 'none' : `1px solid ${GLASS.border}`,
  background: primary ? THEME.accent : 'transparent',
  color: THEME.headerText,
  fontWeight: 700,
  fontSize: 13,
  cursor: 'pointer',
});
const fieldLabel: CSSProperties = { display: 'block', fontSize: 12, fontWeight: 800, letterSpacing: 0.5, color: THEME.subtext, margin: '14px 0 6px' };
const hint: CSSProperties = { fontSize: 12, color: THEME.textMuted, marginTop: 6 };

const typeLabel = (type: ChannelType) => CHANNEL_TYPES.find((t) => t.value === type)!.label;

export function ChannelsSettingsSection({
  serverId,
  initialChannelId = null,
  tiers = [],
}: {
  serverId: string | number;
  /** Opens the editor on this channel once the list has loaded (once per server and channel). */
  initialChannelId?: string | number | null;
  tiers?: TierOption[];
}) {
  const [channels, setChannels] = useState<ChannelRecord[]>([]);
  const [filter, setFilter] = useState<ChannelType>('text');
  const [editor, setEditor] = useState<EditorState | null>(null);
  const [saving, setSaving] = useState(false);
  const [loaded, setLoaded] = useState(false);
  const openedFor = useRef<string | null>(null);

  const reload = useCallback(async () => {
    try {
      const list = await listServerChannelsForSettings(serverId);
      setChannels(list);
      return list;
    } catch (error) {
      console.warn('[Channels] Failed to load channels for settings', error);
      return [];
    } finally {
      setLoaded(true);
    }
  }, [serverId]);

  useEffect(() => {
    setLoaded(false);
    void reload();
  }, [reload]);

  useEffect(() => {
    if (!loaded || initialChannelId == null) return;
    const key = `${serverId}:${initialChannelId}`;
    if (openedFor.current === key) return;
    const channel = channels.find((c) => String(c.id) === String(initialChannelId));
    if (!channel) return;
    openedFor.current = key;
    const type = normalizeChannelType(channel.type);
    setFilter(type);
    setEditor({ channel, type, name: channel.name, tierId: channel.tier_id });
  }, [loaded, channels, initialChannelId, serverId]);

  const tierName = (tierId: string | number) => tiers.find((t) => String(t.id) === String(tierId))?.name ?? 'Paid tier';

  const save = async () => {
    if (!editor || saving) return;
    setSaving(true);
    try {
      const ok = await saveChannelFromSettings({
        serverId,
        channelId: editor.channel?.id ?? null,
        name: editor.name,
        type: editor.type,
        tierId: editor.tierId,
        position: editor.channel?.position ?? null,
        existing: channels,
      });
      if (ok) {
        setEditor(null);
        await reload();
      }
    } finally {
      setSaving(false);
    }
  };

  const remove = async (channel: ChannelRecord) => {
    if (!(await deleteChannelFromSettings(serverId, channel))) return;
    if (editor?.channel && String(editor.channel.id) === String(channel.id)) setEditor(null);
    await reload();
  };

  const visible = channels.filter((c) => normalizeChannelType(c.type) === filter);

  return (
    <section aria-label="Channels" data-settings-section="channels" style={{ color: THEME.text, fontFamily: THEME.fontFamily }}>
      <div role="tablist" aria-label="Channel type" style={{ display: 'flex', gap: 8, marginBottom: 12 }}>
        {CHANNEL_TYPES.map((t) => (
          <button key={t.value} type="button" role="tab" aria-selected={filter === t.value} style={chip(filter === t.value)} onClick={() => setFilter(t.value)}>
            {t.label}
          </button>
        ))}
      </div>
      <div>
        {visible.map((channel) => (
          <div
            key={channel.id}
            data-settings-channel={String(channel.id)}
            style={{ display: 'flex', alignItems: 'center', gap: 10, padding: '10px 12px', marginBottom: 6, borderRadius: 10, background: GLASS.card, border: `1px solid ${GLASS.border}` }}
          >
            <div style={{ flex: 1, minWidth: 0 }}>
              <div style={{ fontWeight: 700, color: THEME.headerText }}>{channel.name}</div>
              <div style={{ fontSize: 11, color: THEME.textMuted, letterSpacing: 0.4 }}>
                {normalizeChannelType(channel.type).toUpperCase()}
                {channel.tier_id != null ? ` - ${tierName(channel.tier_id)}` : ''}
              </div>
            </div>
            <button type="button" style={smallButton()} onClick={() => setEditor({ channel, type: normalizeChannelType(channel.type), name: channel.name, tierId: channel.tier_id })}>
              Edit
            </button>
            <button type="button" style={{ ...smallButton(), color: THEME.danger }} onClick={() => void remove(channel)}>
              Delete
            </button>
          </div>
        ))}
      </div>
      <button type="button" style={{ ...smallButton(), marginTop: 6 }} onClick={() => setEditor({ channel: null, type: filter, name: '', tierId: null })}>
        {`+ Add ${typeLabel(filter)} Channel`}
      </button>

      {editor ? (
        <form
          aria-label="Channel editor"
          data-channel-editor
          onSubmit={(event) => {
            event.preventDefault();
            void save();
          }}
          style={{ marginTop: 16, padding: 16, borderRadius: 12, background: GLASS.elevated, border: `1px solid ${GLASS.borderStrong}` }}
        >
          <h3 style={{ margin: 0, fontSize: 16, color: THEME.headerText }}>
            {editor.channel ? `Edit: #${editor.channel.name}` : `New ${typeLabel(editor.type)} Channel`}
          </h3>
          <label htmlFor="settings-channel-name" style={fieldLabel}>CHANNEL NAME</label>
          <input
            id="settings-channel-name"
            value={editor.name}
            maxLength={40}
            placeholder="general"
            autoCapitalize="none"
            onChange={(event) => setEditor({ ...editor, name: event.target.value })}
            style={{ width: '100%', boxSizing: 'border-box', padding: '9px 12px', borderRadius: 8, border: `1px solid ${GLASS.border}`, background: GLASS.input, color: THEME.text, fontSize: 14 }}
          />
          <div style={hint}>Lowercase works best. Spaces are converted to dashes automatically.</div>
          <div style={fieldLabel}>REQUIRED TIER</div>
          <div style={{ display: 'flex', flexWrap: 'wrap', gap: 6 }}>
            <button type="button" style={chip(editor.tierId == null)} onClick={() => setEditor({ ...editor, tierId: null })}>Public</button>
            {tiers.map((tier) => (
              <button key={tier.id} type="button" style={chip(String(editor.tierId) === String(tier.id))} onClick={() => setEditor({ ...editor, tierId: tier.id })}>
                {tier.name}
              </button>
            ))}
          </div>
          <div style={hint}>Members need the tier role to see and use a gated channel.</div>
          <div style={{ display: 'flex', justifyContent: 'flex-end', gap: 8, marginTop: 14 }}>
            <button type="button" style={smallButton()} onClick={() => setEditor(null)}>Cancel</button>
            <button type="submit" disabled={saving} style={smallButton(true)}>{saving ? '...' : 'Save'}</button>
          </div>
        </form>
      ) : null}
    </section>
  );
}
