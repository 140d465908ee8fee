// Small building blocks of the shell's panels.

import type { CSSProperties, ReactNode } from 'react';
import { avatarInitial } from '../../people/profile/profileModel';
import { GLASS, THEME } from '../../theme/tokens';

export function EmptyText({ children, sub }: { children: ReactNode; sub?: ReactNode }) {
  return (
    <div data-empty-text style={{ padding: 16, textAlign: 'center', color: THEME.subtext, fontSize: 13, lineHeight: 1.45 }}>
      <div>{children}</div>
      {sub ? <div style={{ marginTop: 4, color: THEME.textMuted, fontSize: 12 }}>{sub}</div> : null}
    </div>
  );
}

export function PanelHeading({ children, right }: { children: ReactNode; right?: ReactNode }) {
  return (
    <div
      style={{
        display: 'flex',
        alignItems: 'center',
        justifyContent: 'space-between',
        gap: 8,
        padding: '12px 14px',
        borderBottom: `1px solid ${GLASS.divider}`,
        color: THEME.headerText,
        fontWeight: 800,
        fontSize: 14,
      }}
    >
      <span style={{ overflow: 'hidden', textOverflow: 'ellipsis', whiteSpace: 'nowrap' }}>{children}</span>
      {right}
    </div>
  );
}

export const SectionLabel = ({ children }: { children: ReactNode }) => (
  <div style={{ padding: '12px 14px 4px', fontSize: 11, fontWeight: 800, letterSpacing: 0.6, color: THEME.textMuted }}>{children}</div>
);

export const textButtonStyle: CSSProperties = {
  border: 'none',
  background: 'transparent',
  color: THEME.accent,
  fontSize: 13,
  fontWeight: 700,
  cursor: 'pointer',
  padding: '4px 6px',
  borderRadius: 6,
};

export const rowButtonStyle = (active: boolean): CSSProperties => ({
  display: 'flex',
  alignItems: 'center',
  gap: 8,
  width: 'calc(100% - 16px)',
  margin: '2px 8px',
  padding: '8px 10px',
  border: 'none',
  borderRadius: 8,
  background: active ? GLASS.tint : 'transparent',
  color: active ? THEME.headerText : THEME.text,
  fontSize: 14,
  textAlign: 'left',
  cursor: 'pointer',
});

export const iconButtonStyle: CSSProperties = {
  display: 'inline-flex',
  alignItems: 'center',
  justifyContent: 'center',
  width: 32,
  height: 32,
  border: 'none',
  borderRadius: 8,
  background: 'transparent',
  color: THEME.subtext,
  cursor: 'pointer',
  fontSize: 16,
};

export function Avatar({ url, name, size }: { url?: string | null; name: string; size: number }) {
  const style: CSSProperties = {
    width: size,
    height: size,
    borderRadius: '50%',
    flex: 'none',
    objectFit: 'cover',
    background: GLASS.card,
    color: THEME.headerText,
    display: 'inline-flex',
    alignItems: 'center',
    justifyContent: 'center',
    fontSize: Math.round(size * 0.42),
    fontWeight: 700,
  };
  if (url) return <img src={url} alt="" style={style} />;
  return (
    <span aria-hidden="true" style={style}>
      {avatarInitial(name)}
    </span>
  );
}
