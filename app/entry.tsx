// Client entry: builds the route table from the files of app/ and starts the router.

import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import { createBrowserRouter, RouterProvider, type RouteObject } from 'react-router';
import RootLayout from './_layout';
import { buildRouteTree, type RouteSpec } from '@client/runtime/routeTree';

type RouteModule = { default: React.ComponentType };

// Every route and group layout is its own chunk; only the root layout is part of the entry bundle.
const routeModules = import.meta.glob<RouteModule>(['./**/*.tsx', '!./entry.tsx', '!./_layout.tsx', '!./**/*.test.tsx']);

function toRouteObject(spec: RouteSpec): RouteObject {
  const load = spec.file ? routeModules[spec.file] : undefined;
  const lazy = load ? async () => ({ Component: (await load()).default }) : undefined;
  if (spec.index) return { id: spec.id, index: true, lazy };
  return { id: spec.id, path: spec.path, lazy, children: spec.children?.map(toRouteObject) };
}

const tree = buildRouteTree(['./_layout.tsx', ...Object.keys(routeModules)]);
const router = createBrowserRouter([
  { id: tree.id, path: '/', Component: RootLayout, children: tree.children?.map(toRouteObject) },
]);

createRoot(document.getElementById('root')!).render(
  <StrictMode>
    <RouterProvider router={router} />
  </StrictMode>,
);
