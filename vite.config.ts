import { defineConfig, type Plugin } from 'vite';
import react from '@vitejs/plugin-react';
import { shellPaths } from './web/shell-paths.ts';
import { voiceEncryptionWorker } from './web/voice-worker.ts';
import { fileURLToPath } from 'node:url';

const here = (p: string) => fileURLToPath(new URL(p, import.meta.url));

/**
 * The page shell loads three deferred scripts in this order: the script runtime, the host bridge library,
 * the entry bundle. Vite puts the entry's module script into <head>; move it back after the other two.
 */
function pageShellScriptOrder(): Plugin {
  return {
    name: 'halvane-page-shell-script-order',
    enforce: 'post',
    transformIndexHtml: {
      order: 'post',
      handler(html) {
        const entry = /\s*<script type="module"[^>]*\ssrc="[^"]*"[^>]*><\/script>/.exec(html);
        if (!entry || !html.includes('src="/halvane-bridge.js"')) return html;
        const without = html.replace(entry[0], '');
        return without.replace(
          /(<script defer src="\/halvane-bridge\.js"><\/script>)/,
          `$1\n    ${entry[0].trim()}`,
        );
      },
    },
  };
}

/** Static imports of `roots`, transitively (the roots included). */
function staticClosure(roots: readonly string[], info: (id: string) => { importedIds: readonly string[] } | null): Set<string> {
  const seen = new Set<string>();
  const stack = [...roots];
  while (stack.length) {
    const id = stack.pop()!;
    if (seen.has(id)) continue;
    seen.add(id);
    stack.push(...(info(id)?.importedIds ?? []));
  }
  return seen;
}

const SIGN_IN_ROUTE_FILES = [here('./app/(auth)/_layout.tsx'), here('./app/(auth)/login.tsx')];
/** Modules of the sign-in route outside the entry bundle; known once the module graph is built. */
const signInModules = new Set<string>();

/**
 * The sign-in route (the first screen of new users) and what it needs beyond the entry bundle come as one chunk,
 * not a dozen small shared ones fetched side by side.
 */
function signInChunk(): Plugin {
  return {
    name: 'halvane-sign-in-chunk',
    apply: 'build',
    buildEnd() {
      const info = (id: string) => this.getModuleInfo(id);
      const entry = staticClosure([here('./app/entry.tsx')], info);
      signInModules.clear();
      for (const id of staticClosure(SIGN_IN_ROUTE_FILES, info)) if (!entry.has(id)) signInModules.add(id);
    },
  };
}

export default defineConfig({
  root: here('./web'),
  publicDir: here('./web/public'),
  envDir: here('.'),
  envPrefix: 'HALVANE_',
  plugins: [react(), signInChunk(), pageShellScriptOrder(), shellPaths(), voiceEncryptionWorker()],
  resolve: {
    alias: [
      { find: '@app', replacement: here('./app') },
      { find: '@client', replacement: here('./client') },
      // The MLS engine's WebAssembly module and glue, built by mls-engine/wasm/build.sh.
      { find: '@mls-wasm', replacement: here('./build/mls-wasm') },
      // The page shell's entry script lies outside the web root; the dev server asks for it as /app/….
      { find: /^\/app\//, replacement: `${here('./app')}/` },
    ],
  },
  build: {
    outDir: here('./build/web'),
    emptyOutDir: true,
    // Browsers, and the desktop host's engine (Debian's chromium, kept current by its security updates).
    target: ['es2022', 'chrome120'],
    chunkSizeWarningLimit: 700,
    rolldownOptions: {
      preserveEntrySignatures: 'allow-extension',
      output: {
        codeSplitting: {
          includeDependenciesRecursively: false,
          groups: [{ name: 'sign-in', test: (id: string) => signInModules.has(id) }],
        },
      },
    },
  },
  server: { port: 8081, strictPort: true },
  test: {
    root: here('.'),
    include: ['app/**/*.test.{ts,tsx}', 'client/**/*.test.{ts,tsx}', 'backend/functions/**/*.test.ts', 'voice/**/*.test.ts'],
    environment: 'node',
  },
} as any);
