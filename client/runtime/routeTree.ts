// File-based routes: maps the files under app/ to a route tree.
//
//   _layout.tsx        layout of its folder (wraps every route below it)
//   index.tsx          the folder's own address
//   name.tsx           "/name";  [param].tsx  ":param"
//   (group)/           a layout group: not part of the address ("/(auth)/login" is also served at "/login");
//                      the group's index answers at "/(group)" so it never collides with the root index
//   +not-found.tsx     every address no other route matches

export interface RouteSpec {
  id: string;
  /** Module key of the route's file (a layout for routes with children). */
  file?: string;
  path?: string;
  index?: boolean;
  children?: RouteSpec[];
}

interface Folder {
  files: Map<string, string>;
  folders: Map<string, Folder>;
}

const newFolder = (): Folder => ({ files: new Map(), folders: new Map() });
const isGroup = (segment: string) => /^\(.+\)$/.test(segment);

function segmentPath(name: string): string {
  const dynamic = /^\[(.+)\]$/.exec(name);
  return dynamic ? `:${dynamic[1]}` : name;
}

function collect(moduleKeys: readonly string[], base: string): Folder {
  const root = newFolder();
  for (const key of moduleKeys) {
    const relative = key.startsWith(base) ? key.slice(base.length) : key;
    const match = /^(.*?)\.(tsx|ts|jsx|js)$/.exec(relative);
    if (!match || /\.test$/.test(match[1])) continue;
    const parts = match[1].split('/').filter(Boolean);
    let folder = root;
    for (const part of parts.slice(0, -1)) {
      if (!folder.folders.has(part)) folder.folders.set(part, newFolder());
      folder = folder.folders.get(part)!;
    }
    folder.files.set(parts[parts.length - 1], key);
  }
  return root;
}

function children(folder: Folder, group: string | null, idPrefix: string): RouteSpec[] {
  const routes: RouteSpec[] = [];
  const alias = (path: string) => (group ? [`${group}/${path}`] : []);
  for (const [name, file] of [...folder.files].sort(([a], [b]) => a.localeCompare(b))) {
    if (name === '_layout') continue;
    const id = `${idPrefix}${name}`;
    if (name === '+not-found') {
      routes.push({ id, file, path: '*' });
    } else if (name === 'index') {
      routes.push(group ? { id, file, path: group } : { id, file, index: true });
    } else {
      const path = segmentPath(name);
      routes.push({ id, file, path });
      for (const other of alias(path)) routes.push({ id: `${id}@${other}`, file, path: other });
    }
  }
  for (const [name, sub] of [...folder.folders].sort(([a], [b]) => a.localeCompare(b))) {
    const id = `${idPrefix}${name}/`;
    const layout = sub.files.get('_layout');
    if (isGroup(name)) {
      routes.push({ id, file: layout, children: children(sub, name, id) });
    } else {
      const path = segmentPath(name);
      routes.push({ id, file: layout, path, children: children(sub, null, id) });
      for (const other of alias(path)) routes.push({ id: `${id}@${other}`, file: layout, path: other, children: children(sub, null, `${id}@`) });
    }
  }
  return routes;
}

/** The route tree of the app folder: one root route at "/" (the root layout) holding every route. */
export function buildRouteTree(moduleKeys: readonly string[], base = './'): RouteSpec {
  const root = collect(moduleKeys, base);
  return { id: 'root', file: root.files.get('_layout'), path: '/', children: children(root, null, '') };
}

/** The address of a route name: group segments are dropped, except where that would leave "/". */
export function routeToAddress(route: string): string {
  const [pathPart, ...rest] = route.split(/(?=[?#])/);
  const segments = pathPart.split('/').filter(Boolean);
  const stripped = segments.filter((segment) => !isGroup(segment));
  const path = stripped.length > 0 || segments.length === 0 ? `/${stripped.join('/')}` : `/${segments.join('/')}`;
  return path + rest.join('');
}

export type RouteParams = Record<string, string | number | boolean | null | undefined>;

/** Fills "[name]" segments from params and puts the remaining params in the query. */
export function buildHref(route: string, params: RouteParams = {}): string {
  const used = new Set<string>();
  const filled = route.replace(/\[([^\]]+)\]/g, (_, name: string) => {
    used.add(name);
    return encodeURIComponent(String(params[name] ?? ''));
  });
  const address = routeToAddress(filled);
  const query = new URLSearchParams();
  for (const [name, value] of Object.entries(params)) {
    if (!used.has(name) && value !== undefined && value !== null) query.append(name, String(value));
  }
  const text = query.toString();
  if (!text) return address;
  return address + (address.includes('?') ? '&' : '?') + text;
}
