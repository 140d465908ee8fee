import { useMemo } from 'react';
import { useAppNavigation, useRouteParams } from '../../runtime/navigation';
import type { RouteParams } from '../authFlows';

export interface AuthRoute {
  param(name: string): string | undefined;
  replace(path: string, params?: RouteParams): void;
  push(path: string, params?: RouteParams): void;
}

/** The current route's parameters and the navigation operations, as the auth screens use them. */
export function useAuthRoute(): AuthRoute {
  const navigation = useAppNavigation();
  const params = useRouteParams();
  return useMemo(
    () => ({
      param: (name: string) => params[name],
      replace: (path: string, query?: RouteParams) => navigation.replace(query ? { pathname: path, params: query } : path),
      push: (path: string, query?: RouteParams) => navigation.push(query ? { pathname: path, params: query } : path),
    }),
    [navigation, params],
  );
}
