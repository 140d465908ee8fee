// Which published looks a server's type allows.

import { APP_THEME_OPTIONS, type ThemeTier } from '../../theme/catalog';
import { guildPlanRank } from '../catalog';

/** The theme tier a server type reaches: ruby gold, diamond platinum. */
export function serverThemeTier(serverType: unknown): ThemeTier | null {
  const rank = guildPlanRank(serverType);
  return rank >= 4 ? 'platinum' : rank >= 3 ? 'gold' : null;
}

export function serverThemeAvailable(themeId: string, serverType: unknown): boolean {
  const needed = APP_THEME_OPTIONS.find((t) => t.id === themeId)?.tier;
  if (!needed) return true;
  const reached = serverThemeTier(serverType);
  return needed === 'gold' ? reached !== null : reached === 'platinum';
}
