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

export default defineConfig({
  root: here('./web'),
  publicDir: here('./web/public'),
  envDir: here('.'),
  envPrefix: 'HALVANE_',
  plugins: [react(), pageShellScriptOrder(), shellPaths(), voiceEncryptionWorker()],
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
  },
  server: { port: 8081, strictPort: true },
  test: {
    root: here('.'),
    include: ['app/**/*.test.{ts,tsx}', 'client/**/*.test.{ts,tsx}', 'backend/functions/**/*.test.ts', 'voice/**/*.test.ts'],
    environment: 'node',
  },
} as any);
