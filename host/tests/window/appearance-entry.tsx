// The user's appearance settings on the client's real theme store, bundled by the window test to run in the
// host's page.
import { createRoot } from 'react-dom/client';
import { ShellUserContext } from '../../../client/runtime/shellUser';
import { AppThemeProvider } from '../../../client/theme/AppThemeProvider';
import { AppearanceSettings } from '../../../client/theme/AppearanceSettings';

/** Renders the appearance section for a platinum account into a new element. */
export function mount() {
  const element = document.createElement('div');
  element.id = 'appearance-test';
  document.body.appendChild(element);
  const user = { currentUser: { id: 'window-test-user', tier: 'platinum' }, setCurrentUser: () => {}, presence: 'online', setPresence: () => {} };
  createRoot(element).render(
    <ShellUserContext.Provider value={user}>
      <AppThemeProvider>
        <AppearanceSettings />
      </AppThemeProvider>
    </ShellUserContext.Provider>,
  );
}
