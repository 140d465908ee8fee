// Client entry: builds the route table from the files of app/ and starts the router.

import { StrictMode, lazy, type ComponentType } from 'react';
import { createRoot } from 'react-dom/client';
import { BrowserRouter, matchRoutes, useRoutes, type RouteObject } from 'react-router';
import RootLayout from './_layout';
import { buildRouteTree, type RouteSpec } from '@client/runtime/routeTree';
import { IS_DESKTOP_HOST } from '@client/runtime/host';
import { hasStoredSession, loadBackend } from '@client/backend/loadBackend';
import { LOGIN_ROUTE } from '@client/backend/sessionGates';
import { startPreparingLocalCryptoDatabase } from '@client/crypto/deviceGate';

type RouteModule = { default: ComponentType };

// Every route and group layout is its own chunk; only the root layout is part of the entry bundle.
const routeModules = import.meta.glob<RouteModule>(['./**/*.tsx', '!./entry.tsx', '!./_layout.tsx', '!./**/*.test.tsx']);
/** Route components already loaded: rendered directly, without suspending. */
const loaded = new Map<string, ComponentType>();
const components = new Map<string, ComponentType>();

function component(file: string): ComponentType {
  let found = components.get(file);
  if (!found) {
    found = loaded.get(file) ?? lazy(routeModules[file]);
    components.set(file, found);
  }
  return found;
}

type FileRoute = RouteObject & { file?: string };

function toRouteObject(route: RouteSpec, withElements: boolean): FileRoute {
  const Component = withElements && route.file ? component(route.file) : null;
  const element = Component ? <Component /> : undefined;
  if (route.index) return { index: true, element, file: route.file };
  return { path: route.path, element, file: route.file, children: route.children?.map((child) => toRouteObject(child, withElements)) };
}

const tree = buildRouteTree(['./_layout.tsx', ...Object.keys(routeModules)]);
const buildRoutes = (withElements: boolean): RouteObject[] => [
  { path: '/', element: withElements ? <RootLayout /> : undefined, children: tree.children?.map((child) => toRouteObject(child, withElements)) },
];

// The chunks of every route matching the first address, fetched at once rather than layout after layout; without
// a session also those of sign-in, where the gates send the user.
const filesAt = (location: Parameters<typeof matchRoutes>[1]) =>
  (matchRoutes(buildRoutes(false), location) ?? []).map((match) => (match.route as FileRoute).file).filter((file): file is string => !!file);
const firstFiles = [...new Set([...filesAt(window.location), ...(hasStoredSession() ? [] : filesAt(LOGIN_ROUTE))])];
const firstRoutes = Promise.all(
  firstFiles.map((file) =>
    routeModules[file]().then(
      (module) => void loaded.set(file, module.default),
      () => undefined, // rendered lazily instead: the route's own error handling applies
    ),
  ),
);

// With a stored session the shell is likely next: the Backend client loads beside the route chunks, and the
// local crypto database gets ready for the shell's first open.
if (hasStoredSession()) {
  void loadBackend().catch(() => undefined);
  startPreparingLocalCryptoDatabase();
}

function AppRoutes({ routes }: { routes: RouteObject[] }) {
  return useRoutes(routes);
}

// Where this page runs, for styles and diagnostics: decided once, from the host globals present at load.
document.documentElement.setAttribute('data-halvane-runtime', IS_DESKTOP_HOST ? 'desktop' : 'web');

// The first render waits for the first route's chunks (the page shell's skeleton shows meanwhile): a suspended
// first render would commit an empty fallback, and React holds back the content that replaces a fallback for
// a while after it was shown.
void firstRoutes.then(() =>
  createRoot(document.getElementById('root')!).render(
    <StrictMode>
      <BrowserRouter>
        <AppRoutes routes={buildRoutes(true)} />
      </BrowserRouter>
    </StrictMode>,
  ),
);
