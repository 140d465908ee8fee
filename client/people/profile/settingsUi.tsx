// Small building blocks of the user settings sections (headings, titled blocks, fields, buttons).

import type { CSSProperties, ReactNode } from 'react';
import { GLASS, THEME } from '../../theme/tokens';

export const fieldStyle: CSSProperties = {
  height: 36,
  boxSizing: 'border-box',
  padding: '0 10px',
  borderRadius: 8,
  border: `1px solid ${GLASS.border}`,
  background: GLASS.input,
  color: THEME.text,
  font: 'inherit',
  fontSize: 14,
};

export const primaryButton: CSSProperties = {
  height: 36,
  padding: '0 14px',
  borderRadius: 8,
  border: 0,
  background: THEME.accent,
  // Dark text keeps its contrast on the bright accent and danger fills.
  color: '#050505',
  fontWeight: 700,
  cursor: 'pointer',
  font: 'inherit',
};

export const secondaryButton: CSSProperties = {
  height: 32,
  padding: '0 12px',
  borderRadius: 8,
  border: `1px solid ${GLASS.border}`,
  background: GLASS.card,
  color: THEME.text,
  cursor: 'pointer',
  font: 'inherit',
  fontSize: 13,
};

export function SettingsHeading({ children }: { children: ReactNode }) {
  return <h2 style={{ color: THEME.headerText, fontSize: 20, fontWeight: 800, margin: '18px 0 8px' }}>{children}</h2>;
}

export function Block({ title, action, children }: { title: string; action?: ReactNode; children: ReactNode }) {
  return (
    <div data-settings-block={title} style={{ margin: '10px 0', padding: 14, borderRadius: 12, background: GLASS.card, border: `1px solid ${GLASS.border}` }}>
      <div style={{ display: 'flex', alignItems: 'center', justifyContent: 'space-between', marginBottom: 6 }}>
        <div style={{ color: THEME.textMuted, fontSize: 12, fontWeight: 800, letterSpacing: 0.4 }}>{title}</div>
        {action}
      </div>
      {children}
    </div>
  );
}

export function Card({ danger, children }: { danger?: boolean; children: ReactNode }) {
  return <div style={{ padding: 12, borderRadius: 10, border: `1px solid ${danger ? THEME.danger : GLASS.border}` }}>{children}</div>;
}

export function Field({ label, children, hint }: { label: string; children: ReactNode; hint?: ReactNode }) {
  return (
    <label style={{ display: 'flex', flexDirection: 'column', gap: 4, margin: '8px 0' }}>
      <span style={{ color: THEME.textMuted, fontSize: 12, fontWeight: 700 }}>{label}</span>
      {children}
      {hint ? <span style={{ color: THEME.textFaint, fontSize: 12 }}>{hint}</span> : null}
    </label>
  );
}
