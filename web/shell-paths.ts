// Build step: writes the page shell under every route path the desktop host's content table serves,
// the pre-rendered pages, and content-hashed copies of the theme backgrounds.
import { readFileSync, writeFileSync, mkdirSync } from 'node:fs';
import { dirname, join } from 'node:path';
import type { Plugin } from 'vite';

const ACCOUNT_PAGES = ['login', 'check-email', 'forgot-password', 'reset-password'];
const APP_PAGES = [
  'channel', 'create-channel', 'create-server', 'explore', 'friends',
  'server-feed', 'server-settings', 'subscribe', 'tiers',
];

/** Paths that get the plain page shell (one identical document). */
export const SHELL_PATHS: readonly string[] = [
  ...ACCOUNT_PAGES.map((p) => `/${p}.html`),
  ...APP_PAGES.map((p) => `/${p}.html`),
  '/+not-found.html',
  ...ACCOUNT_PAGES.map((p) => `/(auth)/${p}.html`),
  ...APP_PAGES.map((p) => `/(shell)/${p}.html`),
  '/(shell)/index.html',
];

/** Routes that share one pre-rendered redirect body (they read their parameters from the address). */
export const REDIRECT_PAGES: readonly string[] = ['/auth/callback.html', '/invite/[code].html', '/join/[code].html'];

export const BACKGROUNDS: readonly string[] = ['backgrounds/cobblestone.jpg', 'backgrounds/synthwave-background.png'];

const ROOT_RE = /<div id="root"><\/div>/;

function withRoot(shell: string, inner: string): string {
  if (!ROOT_RE.test(shell)) throw new Error('shell-paths: the page shell has no empty <div id="root"></div>');
  return shell.replace(ROOT_RE, `<div id="root">${inner}</div>`);
}

const LAYOUT = 'style="display:flex;flex:1;height:100%;background:transparent"';

const LAYOUT_TREE = `<div data-prerender="layout" ${LAYOUT}></div>`;

const ACCOUNT_SWITCH_BODY =
  `<div data-prerender="account-switch" ${LAYOUT}>` +
  '<div style="margin:auto;width:min(420px,92vw);color:#e5e5e5;font-family:system-ui,sans-serif">' +
  '<h1 style="font-size:24px;margin:0 0 4px">Switch Account</h1>' +
  '<p style="margin:0 0 16px;color:#a3a3a3">Choose an account</p>' +
  '<div role="status" style="padding:12px 0;color:#a3a3a3">Loading account</div>' +
  '</div></div>';

const REDIRECT_BODY =
  `<div data-prerender="redirect" ${LAYOUT}>` +
  '<div role="status" aria-label="Loading" style="margin:auto"></div></div>';

function sitemapBody(paths: readonly string[]): string {
  const links = paths
    .map((p) => p.replace(/\.html$/, '').replace(/\/index$/, '/'))
    .map((href) => `<li><a href="${href}" style="color:#9db7ff">${href}</a></li>`)
    .join('');
  return (
    `<div data-prerender="sitemap" ${LAYOUT}>` +
    '<nav style="margin:auto;color:#e5e5e5;font-family:system-ui,sans-serif">' +
    `<h1 style="font-size:20px">Routes</h1><ul>${links}</ul></nav></div>`
  );
}

function write(outDir: string, path: string, text: string) {
  const file = join(outDir, path);
  mkdirSync(dirname(file), { recursive: true });
  writeFileSync(file, text);
}

export function shellPaths(): Plugin {
  let publicDir = '';
  return {
    name: 'halvane-shell-paths',
    apply: 'build',
    configResolved(config) {
      publicDir = config.publicDir;
    },
    generateBundle() {
      // The client refers to the backgrounds both by their plain and by a content-hashed path.
      for (const rel of BACKGROUNDS) {
        this.emitFile({ type: 'asset', name: rel.split('/').pop()!, source: readFileSync(join(publicDir, rel)) });
      }
    },
    writeBundle(options) {
      const outDir = options.dir!;
      const built = readFileSync(join(outDir, 'index.html'), 'utf8');
      // Every route gets the same shell: an empty, transparent pre-rendered layout in #root.
      const shell = withRoot(built, LAYOUT_TREE);
      for (const p of SHELL_PATHS) write(outDir, p, shell);
      for (const p of REDIRECT_PAGES) write(outDir, p, withRoot(built, REDIRECT_BODY));
      write(outDir, '/account-switch.html', withRoot(built, ACCOUNT_SWITCH_BODY));
      write(outDir, '/_sitemap.html', withRoot(built, sitemapBody(['/index.html', ...SHELL_PATHS.slice(0, 14), '/account-switch.html'])));
      // The entry page carries one more (empty) pre-rendered layout element.
      write(outDir, '/index.html', withRoot(built, `${LAYOUT_TREE}<div data-prerender="entry" ${LAYOUT}></div>`));
    },
  };
}
