// The account-switch screen: the device's saved accounts, switching to one, removing one, adding another.

import { useEffect, useMemo, useRef, useState, type CSSProperties } from 'react';
import { useAppNavigation } from '../../runtime/navigation';
import { Avatar } from '../../shell/panels/common';
import { GLASS, THEME } from '../../theme/tokens';
import {
  addAccountFailureText,
  LOGIN_ROUTE,
  openAccountSwitch,
  SHELL_ROUTE,
  shownAccounts,
  startAddingAccount,
  switchFromScreen,
} from '../accountSwitch';
import { getSavedAccountIdentifier, getSavedAccountLabel, removeSavedAccount, sortSavedAccounts, type SavedAccount } from '../savedAccounts';
import { accountSwitchDeps } from '../services';
import { styles } from './authStyles';

function Spinner({ label }: { label: string }) {
  return (
    <span
      role="progressbar"
      aria-label={label}
      style={{ width: 16, height: 16, borderRadius: '50%', border: `2px solid ${THEME.subtext}`, borderTopColor: 'transparent', display: 'inline-block', flex: 'none' }}
    />
  );
}

const rowStyle = (disabled: boolean): CSSProperties => ({
  display: 'flex',
  alignItems: 'center',
  gap: 12,
  width: '100%',
  padding: '10px 12px',
  borderRadius: 12,
  border: `1px solid ${GLASS.border}`,
  background: GLASS.surface,
  color: THEME.text,
  font: 'inherit',
  textAlign: 'left',
  cursor: disabled ? 'default' : 'pointer',
  opacity: disabled ? 0.6 : 1,
});

const nameStyle: CSSProperties = { fontSize: 14, fontWeight: 700, color: THEME.headerText, overflow: 'hidden', textOverflow: 'ellipsis', whiteSpace: 'nowrap' };
const subStyle: CSSProperties = { fontSize: 12, color: THEME.subtext, overflow: 'hidden', textOverflow: 'ellipsis', whiteSpace: 'nowrap' };

function messageOf(error: unknown): string {
  const message = (error as { message?: unknown } | null)?.message;
  return typeof message === 'string' ? message : '';
}

export function AccountSwitchScreen() {
  const { replace } = useAppNavigation();
  const deps = useMemo(() => accountSwitchDeps(true), []);
  const [current, setCurrent] = useState<SavedAccount | null>(null);
  const [list, setList] = useState<SavedAccount[]>([]);
  const [loading, setLoading] = useState(true);
  const [adding, setAdding] = useState(false);
  const [switchingTo, setSwitchingTo] = useState<string | null>(null);
  const [notice, setNotice] = useState<string | null>(null);
  const busyRef = useRef(false);
  const mounted = useRef(true);
  const busy = adding || switchingTo != null;

  useEffect(() => {
    mounted.current = true;
    void openAccountSwitch(deps).then(
      (state) => {
        if (!mounted.current) return;
        setCurrent(state.current);
        setList(state.list);
        setLoading(false);
      },
      (error) => {
        if (!mounted.current) return;
        setNotice(messageOf(error) || null);
        setLoading(false);
      },
    );
    return () => {
      mounted.current = false;
    };
  }, [deps]);

  const begin = (): boolean => {
    if (busyRef.current) return false;
    busyRef.current = true;
    setNotice(null);
    return true;
  };
  const finish = () => {
    busyRef.current = false;
    if (!mounted.current) return;
    setAdding(false);
    setSwitchingTo(null);
  };

  const choose = async (target: SavedAccount) => {
    if (current && target.auth_id === current.auth_id) {
      replace(SHELL_ROUTE);
      return;
    }
    if (!begin()) return;
    setSwitchingTo(target.auth_id);
    try {
      const outcome = await switchFromScreen(deps, target, current);
      if (outcome.kind === 'shell') {
        finish();
        replace(SHELL_ROUTE);
        return;
      }
      if (!mounted.current) return;
      setNotice(outcome.text);
      if (outcome.current !== undefined) setCurrent(outcome.current);
    } finally {
      finish();
    }
  };

  const remove = async (target: SavedAccount) => {
    if (busyRef.current) return;
    const next = await removeSavedAccount(target.auth_id);
    if (mounted.current) setList(sortSavedAccounts(next, current?.auth_id));
  };

  const add = async () => {
    if (!begin()) return;
    setAdding(true);
    try {
      const target = await startAddingAccount(deps);
      finish();
      replace(target);
    } catch (error) {
      if (mounted.current) setNotice(addAccountFailureText(error));
      finish();
    }
  };

  const rows = shownAccounts({ current, list });

  return (
    <main data-route="/account-switch" style={styles.page}>
      <div style={styles.column}>
        <header style={{ display: 'flex', alignItems: 'center', gap: 12 }}>
          <button
            type="button"
            aria-label="Back to Halvane"
            onClick={() => replace(current ? SHELL_ROUTE : LOGIN_ROUTE)}
            style={{ ...styles.secondaryButton(false), padding: '6px 12px', fontSize: 18 }}
          >
            ←
          </button>
          <h1 style={{ ...styles.title, fontSize: 24 }}>Switch Account</h1>
        </header>
        <section style={styles.panel} aria-busy={busy || loading}>
          <h2 style={styles.panelTitle}>Choose an account</h2>
          <p style={styles.panelSubtitle}>
            Saved accounts stay listed here so you can jump back to the right sign-in quickly. The current account stays active until you
            choose another one.
          </p>
          {notice ? (
            <div role="alert" data-account-switch-notice style={styles.notice}>
              {notice}
            </div>
          ) : null}
          {loading ? (
            <div style={{ display: 'flex', alignItems: 'center', gap: 8, color: THEME.subtext, fontSize: 13 }}>
              <Spinner label="Loading account" />
              Loading account
            </div>
          ) : rows.length === 0 ? (
            <p style={{ ...styles.panelSubtitle, textAlign: 'center' }}>No saved accounts yet</p>
          ) : (
            <ul style={{ listStyle: 'none', margin: 0, padding: 0, display: 'flex', flexDirection: 'column', gap: 8 }}>
              {rows.map((row) => {
                const label = getSavedAccountLabel(row);
                const identifier = getSavedAccountIdentifier(row);
                const isCurrent = current?.auth_id === row.auth_id;
                return (
                  <li key={row.auth_id} data-saved-account={row.auth_id} style={{ display: 'flex', alignItems: 'center', gap: 8 }}>
                    <button type="button" disabled={busy} onClick={() => void choose(row)} style={rowStyle(busy)}>
                      <Avatar url={row.avatar_url} name={label} size={42} />
                      <span style={{ display: 'flex', flexDirection: 'column', minWidth: 0, flex: 1 }}>
                        <span style={nameStyle}>{label}</span>
                        <span style={subStyle}>@{identifier || 'saved account'}</span>
                      </span>
                      {isCurrent ? <span style={{ fontSize: 12, fontWeight: 800, color: THEME.accent }}>Current</span> : null}
                      {switchingTo === row.auth_id ? <Spinner label={`Switching to ${label}`} /> : null}
                    </button>
                    {!isCurrent && switchingTo !== row.auth_id ? (
                      <button
                        type="button"
                        disabled={busy}
                        aria-label={`Remove ${label} from saved accounts`}
                        onClick={() => void remove(row)}
                        style={{ ...styles.secondaryButton(busy), padding: '8px 10px' }}
                      >
                        ✕
                      </button>
                    ) : null}
                  </li>
                );
              })}
            </ul>
          )}
          <button type="button" disabled={busy} onClick={() => void add()} style={rowStyle(busy)} data-add-account>
            <span aria-hidden={!adding} style={{ width: 42, height: 42, display: 'inline-flex', alignItems: 'center', justifyContent: 'center', fontSize: 24, flex: 'none' }}>
              {adding ? <Spinner label="Adding account" /> : '+'}
            </span>
            <span style={{ display: 'flex', flexDirection: 'column', minWidth: 0 }}>
              <span style={nameStyle}>Sign in with another account</span>
              <span style={subStyle}>You will be taken to the login screen.</span>
            </span>
          </button>
        </section>
      </div>
    </main>
  );
}
