// The header's update badge on the client's real updater, bundled by the window test to run in the
// host's page.
import { createRoot } from 'react-dom/client';
import { createDesktopUpdater } from '../../../client/shell/update/desktopUpdater';
import { UpdateBadge } from '../../../client/shell/update/UpdateBadge';

/** Renders a badge with an updater of its own into a new element; returns that updater. */
export function mount() {
  const service = createDesktopUpdater();
  const element = document.createElement('div');
  element.id = 'update-badge-test';
  document.body.appendChild(element);
  createRoot(element).render(<UpdateBadge service={service} />);
  return service;
}
