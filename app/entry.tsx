// Client entry: builds the route table from the files of app/ and starts the router.

import { StrictMode, lazy, type ComponentType } from 'react';
import { createRoot } from 'react-dom/client';
import { BrowserRouter, matchRoutes, useRoutes, type RouteObject } from 'react-router';
import RootLayout from './_layout';
import { buildRouteTree, type RouteSpec } from '@client/runtime/routeTree';
import { IS_DESKTOP_HOST } from '@client/runtime/host';

type RouteModule = { default: ComponentType };

// Every route and group layout is its own chunk; only the root layout is part of the entry bundle.
const routeModules = import.meta.glob<RouteModule>(['./**/*.tsx', '!./entry.tsx', '!./_layout.tsx', '!./**/*.test.tsx']);
const components = new Map<string, ComponentType>();

function component(file: string): ComponentType {
  let found = components.get(file);
  if (!found) {
    found = lazy(routeModules[file]);
    components.set(file, found);
  }
  return found;
}

type FileRoute = RouteObject & { file?: string };

function toRouteObject(route: RouteSpec): FileRoute {
  const Component = route.file ? component(route.file) : null;
  const element = Component ? <Component /> : undefined;
  if (route.index) return { index: true, element, file: route.file };
  return { path: route.path, element, file: route.file, children: route.children?.map(toRouteObject) };
}

const tree = buildRouteTree(['./_layout.tsx', ...Object.keys(routeModules)]);
const routes: RouteObject[] = [{ path: '/', element: <RootLayout />, children: tree.children?.map(toRouteObject) }];

// Fetch the chunks of every route matching the first address at once, instead of layout after layout.
for (const match of matchRoutes(routes, window.location) ?? []) {
  const file = (match.route as FileRoute).file;
  if (file) void routeModules[file]();
}

function AppRoutes() {
  return useRoutes(routes);
}

// Where this page runs, for styles and diagnostics: decided once, from the host globals present at load.
document.documentElement.setAttribute('data-halvane-runtime', IS_DESKTOP_HOST ? 'desktop' : 'web');

createRoot(document.getElementById('root')!).render(
  <StrictMode>
    <BrowserRouter>
      <AppRoutes />
    </BrowserRouter>
  </StrictMode>,
);
