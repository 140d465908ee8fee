import type { CurrentUser } from '../runtime/shellUser';
import type { SettingsTab } from './settings/settingsModel';
import type { ShellPlace, UpdatePlace } from './useShellPlace';

/** What both layouts of the shell receive. */
export interface ShellViewProps {
  place: ShellPlace;
  updatePlace: UpdatePlace;
  user: CurrentUser | null;
  presence: string;
  onExplore: () => void;
  onAddServer: () => void;
  /** Opens the settings: on the given tab, else on the current tab with the detail closed. */
  onOpenSettings: (tab?: SettingsTab) => void;
  onEditChannel?: (channelId: string) => void;
}
