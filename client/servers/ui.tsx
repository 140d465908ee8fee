// Small building blocks of the server screens; colours only from the theme variables.

import type { CSSProperties, ReactNode } from 'react';
import { GLASS, THEME } from '../theme/tokens';

const env: ImportMetaEnv = (import.meta as ImportMeta).env ?? ({} as ImportMetaEnv);
/** The address the managed-setup cards write to (build setting HALVANE_SALES_EMAIL). */
export const SALES_CONTACT_EMAIL = ((env as unknown as Record<string, string | undefined>).HALVANE_SALES_EMAIL ?? '').trim() || 'sales@halvane.app';

export const ui = {
  label: { fontSize: 11, fontWeight: 800, letterSpacing: 0.6, color: THEME.textMuted } satisfies CSSProperties,
  title: { margin: 0, fontSize: 20, fontWeight: 800, color: THEME.headerText } satisfies CSSProperties,
  subtitle: { margin: 0, fontSize: 13, lineHeight: 1.45, color: THEME.subtext } satisfies CSSProperties,
  input: {
    width: '100%',
    boxSizing: 'border-box',
    padding: '10px 12px',
    borderRadius: 10,
    border: `1px solid ${GLASS.border}`,
    background: GLASS.input,
    color: THEME.text,
    fontSize: 14,
    fontFamily: 'inherit',
  } satisfies CSSProperties,
  hint: { fontSize: 12, color: THEME.textMuted } satisfies CSSProperties,
};

export const buttonStyle = (kind: 'primary' | 'secondary' | 'ghost' = 'primary', disabled = false): CSSProperties => ({
  padding: '9px 16px',
  borderRadius: 10,
  border: `1px solid ${kind === 'primary' ? THEME.accentBorder : GLASS.border}`,
  background: kind === 'primary' ? THEME.accent : kind === 'secondary' ? GLASS.card : 'transparent',
  color: kind === 'primary' ? THEME.headerText : THEME.text,
  fontWeight: 700,
  fontSize: 14,
  cursor: disabled ? 'default' : 'pointer',
  opacity: disabled ? 0.5 : 1,
});

export const cardStyle = (selected: boolean): CSSProperties => ({
  display: 'flex',
  flexDirection: 'column',
  alignItems: 'flex-start',
  gap: 4,
  width: '100%',
  boxSizing: 'border-box',
  padding: 14,
  borderRadius: 12,
  border: `1px solid ${selected ? THEME.accentBorder : GLASS.border}`,
  background: selected ? THEME.accentDim : GLASS.card,
  color: THEME.text,
  textAlign: 'left',
  cursor: 'pointer',
  fontFamily: 'inherit',
});

export const chipStyle = (active: boolean): CSSProperties => ({
  padding: '6px 12px',
  borderRadius: 999,
  border: `1px solid ${active ? THEME.accentBorder : GLASS.border}`,
  background: active ? THEME.accentDim : GLASS.card,
  color: active ? THEME.accent : THEME.text,
  fontSize: 13,
  fontWeight: 700,
  cursor: 'pointer',
  fontFamily: 'inherit',
});

export function Field({ label, children, hint }: { label: string; children: ReactNode; hint?: ReactNode }) {
  return (
    <label style={{ display: 'flex', flexDirection: 'column', gap: 6 }}>
      <span style={ui.label}>{label}</span>
      {children}
      {hint ? <span style={ui.hint}>{hint}</span> : null}
    </label>
  );
}

export function Switch({ label, description, checked, onChange }: { label: string; description: string; checked: boolean; onChange: (value: boolean) => void }) {
  return (
    <label style={{ display: 'flex', alignItems: 'center', justifyContent: 'space-between', gap: 12, cursor: 'pointer' }}>
      <span style={{ display: 'flex', flexDirection: 'column', gap: 2 }}>
        <span style={{ fontWeight: 700, color: THEME.headerText }}>{label}</span>
        <span style={ui.hint}>{description}</span>
      </span>
      <input type="checkbox" role="switch" aria-label={label} checked={checked} onChange={(e) => onChange(e.target.checked)} style={{ width: 20, height: 20, accentColor: 'currentColor' }} />
    </label>
  );
}

export function ServerIcon({ server, size = 44 }: { server: { icon_url?: string | null; display_name?: string | null; name?: string | null }; size?: number }) {
  const name = (server.display_name || server.name || '').trim();
  const style: CSSProperties = {
    width: size,
    height: size,
    flex: 'none',
    borderRadius: size / 3,
    background: GLASS.elevated,
    color: THEME.headerText,
    display: 'inline-flex',
    alignItems: 'center',
    justifyContent: 'center',
    fontWeight: 800,
    fontSize: Math.round(size * 0.4),
    objectFit: 'cover',
  };
  if (server.icon_url) return <img src={server.icon_url} alt="" style={style} />;
  return (
    <span aria-hidden="true" style={style}>
      {(name[0] ?? '?').toUpperCase()}
    </span>
  );
}
