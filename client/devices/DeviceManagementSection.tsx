// "DEVICE KEYS": the user's MLS devices, this one marked "Current", with revoke, reactivate, blacklist and
// delete for the others. A standalone section; the settings screen hosts it.

import { useCallback, useEffect, useRef, useState, type CSSProperties, type ReactNode } from 'react';
import { loadBackend } from '../backend/loadBackend';
import { ensureLocalMlsClient } from '../crypto/localMlsDevice';
import { dialogs } from '../runtime/dialogs';
import { GLASS, THEME } from '../theme/tokens';
import {
  DEVICE_ACTIONS,
  DEVICE_TEXTS,
  deviceEntryView,
  deviceName,
  groupManagedDevices,
  sortManagedDevices,
  type DeviceAction,
  type DeviceIcon,
  type ManagedDevice,
} from './deviceList';

function errorText(error: unknown): string {
  if (error && typeof error === 'object' && typeof (error as { message?: unknown }).message === 'string') {
    return (error as { message: string }).message;
  }
  return '';
}

export interface DeviceManagementState {
  devices: ManagedDevice[];
  currentDevicePk: number | null;
  loading: boolean;
  busy: { id: number; action: DeviceAction } | null;
  reload: () => Promise<void>;
  runAction: (device: ManagedDevice, action: DeviceAction) => Promise<void>;
}

/** The list's state and operations for the signed-in user; loads when mounted. */
export function useDeviceManagement(userId: string | null | undefined): DeviceManagementState {
  const [devices, setDevices] = useState<ManagedDevice[]>([]);
  const [currentDevicePk, setCurrentDevicePk] = useState<number | null>(null);
  const [loading, setLoading] = useState(false);
  const [busy, setBusy] = useState<DeviceManagementState['busy']>(null);
  const mounted = useRef(true);
  const loadSeq = useRef(0);

  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
    };
  }, []);

  const reload = useCallback(async () => {
    if (!userId) return;
    const seq = ++loadSeq.current;
    setLoading(true);
    try {
      const local = await ensureLocalMlsClient(userId);
      const backend = await loadBackend();
      const { data, error } = await backend.rpc('get_my_devices');
      if (error) throw error;
      if (!mounted.current || seq !== loadSeq.current) return;
      setCurrentDevicePk(local.devicePk);
      setDevices(sortManagedDevices((data ?? []) as ManagedDevice[]));
    } catch (error) {
      if (mounted.current) dialogs.showAlert(DEVICE_TEXTS.loadFailedTitle, errorText(error) || DEVICE_TEXTS.loadFailedFallback);
    } finally {
      if (mounted.current && seq === loadSeq.current) setLoading(false);
    }
  }, [userId]);

  useEffect(() => {
    void reload();
  }, [reload]);

  const runAction = useCallback(
    async (device: ManagedDevice, action: DeviceAction) => {
      const actionInfo = DEVICE_ACTIONS[action];
      const confirmed = await dialogs.confirmThemed({
        title: actionInfo.title,
        message: actionInfo.message(deviceName(device)),
        confirmLabel: actionInfo.confirmLabel,
        destructive: actionInfo.destructive,
      });
      if (!confirmed) return;
      setBusy({ id: device.id, action });
      try {
        const backend = await loadBackend();
        const { error } = await backend.rpc(actionInfo.rpc, { p_user_device_id: device.id });
        if (error) {
          dialogs.showAlert(actionInfo.failureTitle, errorText(error) || actionInfo.fallback);
          return;
        }
      } catch (error) {
        dialogs.showAlert(actionInfo.failureTitle, errorText(error) || actionInfo.fallback);
        return;
      } finally {
        if (mounted.current) setBusy(null);
      }
      await reload();
    },
    [reload],
  );

  return { devices, currentDevicePk, loading, busy, reload, runAction };
}

const groupLabelStyle: CSSProperties = { fontSize: 11, fontWeight: 800, letterSpacing: 0.6, color: THEME.textMuted, margin: '16px 0 6px' };
const hintStyle: CSSProperties = { fontSize: 12, lineHeight: 1.45, color: THEME.subtext, margin: '4px 0 0' };
const buttonStyle = (tone: 'plain' | 'danger'): CSSProperties => ({
  border: `1px solid ${tone === 'danger' ? THEME.danger : GLASS.borderStrong}`,
  background: 'transparent',
  color: tone === 'danger' ? THEME.danger : THEME.text,
  borderRadius: 8,
  padding: '5px 10px',
  fontSize: 12,
  fontWeight: 700,
  cursor: 'pointer',
});

function Icon({ kind }: { kind: DeviceIcon }) {
  const common = { width: 22, height: 22, viewBox: '0 0 24 24', fill: 'none', stroke: 'currentColor', strokeWidth: 1.8, strokeLinecap: 'round', strokeLinejoin: 'round' } as const;
  if (kind === 'monitor') {
    return (
      <svg {...common} aria-hidden="true">
        <rect x="3" y="4" width="18" height="12" rx="2" />
        <path d="M8 20h8M12 16v4" />
      </svg>
    );
  }
  if (kind === 'phone') {
    return (
      <svg {...common} aria-hidden="true">
        <rect x="7" y="2" width="10" height="20" rx="2" />
        <path d="M11 18h2" />
      </svg>
    );
  }
  return (
    <svg {...common} aria-hidden="true">
      <circle cx="12" cy="12" r="9" />
      <path d="M3 12h18M12 3a14 14 0 0 1 0 18M12 3a14 14 0 0 0 0 18" />
    </svg>
  );
}

function Fact({ name, children }: { name: string; children: ReactNode }) {
  return (
    <div data-device-fact={name} style={{ display: 'flex', gap: 6, fontSize: 12 }}>
      <span style={{ color: THEME.textMuted }}>{name}</span>
      <span style={{ color: THEME.text }}>{children}</span>
    </div>
  );
}

function DeviceEntry({ device, currentDevicePk, busy, onAction }: {
  device: ManagedDevice;
  currentDevicePk: number | null;
  busy: DeviceManagementState['busy'];
  onAction: (device: ManagedDevice, action: DeviceAction) => void;
}) {
  const view = deviceEntryView(device, currentDevicePk);
  const statusColor = view.status === 'Active' ? THEME.success : THEME.danger;
  return (
    <li
      data-device-entry={device.id}
      data-device-status={view.status}
      data-device-current={view.isCurrent ? 'true' : undefined}
      style={{ listStyle: 'none', display: 'flex', gap: 12, padding: 12, borderRadius: 10, background: GLASS.card, border: `1px solid ${GLASS.border}`, marginBottom: 8 }}
    >
      <div data-device-icon={view.icon} style={{ color: THEME.subtext, paddingTop: 2 }}>
        <Icon kind={view.icon} />
      </div>
      <div style={{ flex: 1, minWidth: 0 }}>
        <div style={{ display: 'flex', alignItems: 'center', gap: 8, flexWrap: 'wrap' }}>
          <span data-device-title style={{ color: THEME.headerText, fontWeight: 700, fontSize: 14 }}>{view.title}</span>
          {view.isCurrent ? (
            <span data-device-badge style={{ fontSize: 11, fontWeight: 800, color: THEME.accent, border: `1px solid ${THEME.accentBorder}`, borderRadius: 6, padding: '1px 6px' }}>
              {DEVICE_TEXTS.current}
            </span>
          ) : null}
          <span data-device-status-text style={{ marginLeft: 'auto', fontSize: 12, fontWeight: 700, color: statusColor }}>{view.status}</span>
        </div>
        <div style={{ color: THEME.subtext, fontSize: 12, margin: '2px 0 6px', overflow: 'hidden', textOverflow: 'ellipsis', whiteSpace: 'nowrap' }}>{view.subtitle}</div>
        <div style={{ display: 'grid', gridTemplateColumns: 'repeat(auto-fill, minmax(180px, 1fr))', gap: '2px 12px' }}>
          <span data-device-key-role style={{ fontSize: 12, color: THEME.text }}>{view.keyRole}</span>
          <span data-device-key-packages style={{ fontSize: 12, color: THEME.text }}>{view.keyPackages}</span>
          <Fact name="Last seen">{view.lastSeen}</Fact>
          <Fact name="Message groups">{view.messageGroups}</Fact>
          <Fact name="Storage">{view.storage}</Fact>
        </div>
        {view.actions.length ? (
          <div style={{ display: 'flex', gap: 8, marginTop: 10 }}>
            {view.actions.map((action) => {
              const actionInfo = DEVICE_ACTIONS[action];
              const running = busy?.id === device.id && busy.action === action;
              return (
                <button
                  key={action}
                  type="button"
                  data-device-action={action}
                  disabled={running}
                  style={buttonStyle(actionInfo.destructive ? 'danger' : 'plain')}
                  onClick={() => onAction(device, action)}
                >
                  {running ? actionInfo.busy : actionInfo.button}
                </button>
              );
            })}
          </div>
        ) : null}
      </div>
    </li>
  );
}

function Group({ label, hint, empty, devices, state }: {
  label: string;
  hint?: string;
  empty: string;
  devices: ManagedDevice[];
  state: DeviceManagementState;
}) {
  return (
    <div data-device-group={label}>
      <div style={groupLabelStyle}>{label}</div>
      {hint ? <p style={{ ...hintStyle, margin: '0 0 8px' }}>{hint}</p> : null}
      {devices.length ? (
        <ul style={{ margin: 0, padding: 0 }}>
          {devices.map((device) => (
            <DeviceEntry key={device.id} device={device} currentDevicePk={state.currentDevicePk} busy={state.busy} onAction={state.runAction} />
          ))}
        </ul>
      ) : (
        <p style={{ ...hintStyle, color: THEME.textMuted }}>{empty}</p>
      )}
    </div>
  );
}

export function DeviceManagementSection({ userId }: { userId: string | null | undefined }) {
  const state = useDeviceManagement(userId);
  const { primary, web } = groupManagedDevices(state.devices);
  let body: ReactNode;
  if (state.loading) {
    body = <p style={hintStyle}>{DEVICE_TEXTS.loading}</p>;
  } else if (!state.devices.length) {
    body = (
      <div data-device-empty style={{ padding: '12px 0' }}>
        <div style={{ color: THEME.headerText, fontWeight: 700, fontSize: 14 }}>{DEVICE_TEXTS.emptyTitle}</div>
        <p style={hintStyle}>{DEVICE_TEXTS.emptyHint}</p>
      </div>
    );
  } else {
    body = (
      <>
        <Group label={DEVICE_TEXTS.primaryGroup} empty={DEVICE_TEXTS.primaryEmpty} devices={primary} state={state} />
        <Group label={DEVICE_TEXTS.webGroup} hint={DEVICE_TEXTS.webHint} empty={DEVICE_TEXTS.webEmpty} devices={web} state={state} />
      </>
    );
  }
  return (
    <section data-settings-section="devices" aria-label="Device keys" style={{ padding: '16px 20px', color: THEME.text }}>
      <div style={{ display: 'flex', alignItems: 'center', justifyContent: 'space-between', gap: 12 }}>
        <h2 style={{ margin: 0, fontSize: 12, fontWeight: 800, letterSpacing: 0.6, color: THEME.textMuted }}>{DEVICE_TEXTS.section}</h2>
        <button type="button" data-device-refresh disabled={state.loading} style={buttonStyle('plain')} onClick={() => void state.reload()}>
          {DEVICE_TEXTS.refresh}
        </button>
      </div>
      <p style={hintStyle}>{DEVICE_TEXTS.hint}</p>
      {body}
    </section>
  );
}
