// Stand-in for screens that later work fills in; route entries that use it say so.

import type { ReactNode } from 'react';
import { GLASS, THEME } from '../theme/tokens';

export function PlaceholderScreen({ route, title, children }: { route: string; title: string; children?: ReactNode }) {
  return (
    <main
      data-placeholder-route={route}
      style={{ height: '100%', display: 'flex', alignItems: 'center', justifyContent: 'center', padding: 24, boxSizing: 'border-box' }}
    >
      <section
        style={{
          maxWidth: 420,
          width: '100%',
          padding: 24,
          borderRadius: 12,
          background: GLASS.surface,
          border: `1px solid ${GLASS.border}`,
          backdropFilter: 'blur(12px)',
          color: THEME.text,
          fontFamily: THEME.fontFamily,
        }}
      >
        <h1 style={{ margin: 0, fontSize: 20, fontWeight: 800, color: THEME.headerText }}>{title}</h1>
        <p style={{ margin: '8px 0 0', fontSize: 13, color: THEME.subtext }}>This screen is not built yet.</p>
        {children}
      </section>
    </main>
  );
}
