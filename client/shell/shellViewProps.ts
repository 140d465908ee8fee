import type { CurrentUser } from '../runtime/shellUser';
import type { ShellPlace, UpdatePlace } from './useShellPlace';

/** What both layouts of the shell receive. */
export interface ShellViewProps {
  place: ShellPlace;
  updatePlace: UpdatePlace;
  user: CurrentUser | null;
  presence: string;
  onExplore: () => void;
  onAddServer: () => void;
  onOpenSettings: () => void;
  onEditChannel?: (channelId: string) => void;
}
