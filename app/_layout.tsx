// Root layout: mounted once around every route.

import { Suspense, useEffect, useRef } from 'react';
import { Outlet } from 'react-router';
import { loadBackend } from '@client/backend/loadBackend';
import { runStoredSessionCheck, subscribeToSessionEvents } from '@client/backend/sessionGates';
import { IS_DESKTOP_HOST } from '@client/runtime/host';
import { installMobileBrowserChrome, RotateDeviceOverlay } from '@client/runtime/mobileChrome';
import { useAppNavigation } from '@client/runtime/navigation';
import { AppThemeProvider } from '@client/theme/AppThemeProvider';

function clearPageBackgroundsForHost(): () => void {
  const elements = [document.documentElement, document.body, document.getElementById('root')].filter(
    (element): element is HTMLElement => element != null,
  );
  const remembered = elements.map((element) => element.style.background);
  for (const element of elements) element.style.background = 'transparent';
  return () => elements.forEach((element, index) => (element.style.background = remembered[index]));
}

export default function RootLayout() {
  const { replace } = useAppNavigation();
  // The session handling lives as long as the layout; navigation changes must not restart it.
  const replaceRef = useRef(replace);
  replaceRef.current = replace;

  useEffect(() => installMobileBrowserChrome(), []);

  useEffect(() => (IS_DESKTOP_HOST ? clearPageBackgroundsForHost() : undefined), []);

  useEffect(() => {
    let unsubscribe: (() => void) | null = null;
    let active = true;
    const go = (route: string) => replaceRef.current(route);
    loadBackend().then(
      (client) => {
        if (!active) return;
        void runStoredSessionCheck(client, go);
        unsubscribe = subscribeToSessionEvents(client, go);
      },
      (error) => console.error('Failed to load the Backend client', error),
    );
    return () => {
      active = false;
      unsubscribe?.();
    };
  }, []);

  return (
    <AppThemeProvider>
      <div id="halvane-app" data-halvane-stack="root" style={{ height: '100%', background: 'transparent' }}>
        <Suspense fallback={null}>
          <Outlet />
        </Suspense>
      </div>
      <RotateDeviceOverlay />
    </AppThemeProvider>
  );
}
