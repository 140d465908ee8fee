// Navigation operations for every screen: replace, push (with parameters) and back, by route name.

import { useMemo, useRef } from 'react';
import { useLocation, useNavigate, useParams, useSearchParams } from 'react-router';
import { buildHref, type RouteParams } from './routeTree';

export type RouteTarget = string | { pathname: string; params?: RouteParams };

export function hrefOf(target: RouteTarget): string {
  return typeof target === 'string' ? buildHref(target) : buildHref(target.pathname, target.params);
}

export interface AppNavigation {
  replace(target: RouteTarget): void;
  push(target: RouteTarget): void;
  back(): void;
}

/** Navigation operations; the object is stable for the life of the component (safe in effect dependencies). */
export function useAppNavigation(): AppNavigation {
  const navigate = useNavigate();
  const latest = useRef(navigate);
  latest.current = navigate;
  return useMemo(
    () => ({
      replace: (target: RouteTarget) => void latest.current(hrefOf(target), { replace: true }),
      push: (target: RouteTarget) => void latest.current(hrefOf(target)),
      back: () => {
        const index = (window.history.state as { idx?: number } | null)?.idx ?? 0;
        if (index > 0) void latest.current(-1);
        else void latest.current('/', { replace: true });
      },
    }),
    [],
  );
}

/** Path parameters and query parameters of the current route; a repeated query key reads as its first value. */
export function useRouteParams(): Record<string, string> {
  const pathParams = useParams();
  const [search] = useSearchParams();
  return useMemo(() => {
    const result: Record<string, string> = {};
    for (const [key, value] of search) if (!(key in result)) result[key] = value;
    for (const [key, value] of Object.entries(pathParams)) if (value !== undefined) result[key] = value;
    return result;
  }, [pathParams, search]);
}

/** Segments of the current address. */
export function useRouteSegments(): string[] {
  const { pathname } = useLocation();
  return useMemo(() => pathname.split('/').filter(Boolean).map((s) => decodeURIComponent(s)), [pathname]);
}
