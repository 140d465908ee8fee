// The update badge of every chat header variant; shown only while an update is offered.

import { THEME } from '../../theme/tokens';
import type { DesktopUpdaterService } from './desktopUpdater';
import { useDesktopUpdater } from './useDesktopUpdater';

export function UpdateBadge({ service }: { service?: DesktopUpdaterService } = {}) {
  const { hasUpdate, isInstalling, version, installUpdate } = useDesktopUpdater(service);
  if (!hasUpdate) return null;
  return (
    <button
      type="button"
      className="halvane-focusable"
      aria-label={version ? `Install Halvane update ${version}` : 'Install Halvane update'}
      disabled={isInstalling}
      onClick={installUpdate}
      style={{
        display: 'inline-flex',
        alignItems: 'center',
        gap: 4,
        border: `1px solid ${THEME.accentBorder}`,
        background: THEME.accentDim,
        color: THEME.accent,
        borderRadius: 999,
        padding: '3px 9px',
        fontSize: 12,
        fontWeight: 700,
        cursor: isInstalling ? 'default' : 'pointer',
      }}
    >
      <svg width={10} height={10} viewBox="0 0 10 10" aria-hidden="true">
        <path d="M5 1v6M2 4.5L5 7.5 8 4.5M1.5 9h7" stroke="currentColor" strokeWidth="1.4" fill="none" />
      </svg>
      {isInstalling ? 'Updating...' : version ? `Update ${version}` : 'Update'}
    </button>
  );
}
