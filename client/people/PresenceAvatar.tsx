// An avatar with the presence dot at its lower right.

import type { CSSProperties } from 'react';
import { Avatar } from '../shell/panels/common';
import { GLASS } from '../theme/tokens';
import { OFFLINE_COLOR, getPresenceColor, presenceEntry } from './presence';

export function presenceDotBorder(size: number): number {
  return Math.max(2, Math.floor(size / 4));
}

export function PresenceDot({ presence, size = 10, showOffline = false }: { presence: string | null; size?: number; showOffline?: boolean }) {
  const hidden = !presence || presence === 'invisible';
  if (hidden && !showOffline) return null;
  const border = presenceDotBorder(size);
  const style: CSSProperties = {
    position: 'absolute',
    right: -border / 2,
    bottom: -border / 2,
    width: size,
    height: size,
    borderRadius: '50%',
    background: hidden ? OFFLINE_COLOR : getPresenceColor(presence),
    border: `${border}px solid ${GLASS.surface}`,
  };
  return <span data-presence-dot={hidden ? 'offline' : presence} title={hidden ? 'Offline' : presenceEntry(presence)?.label} style={style} />;
}

export function PresenceAvatar({ url, name, size, presence, dotSize, showOffline }: {
  url?: string | null;
  name: string;
  size: number;
  presence: string | null;
  dotSize?: number;
  showOffline?: boolean;
}) {
  return (
    <span style={{ position: 'relative', display: 'inline-flex', flex: 'none' }}>
      <Avatar url={url} name={name} size={size} />
      <PresenceDot presence={presence} size={dotSize} showOffline={showOffline} />
    </span>
  );
}
