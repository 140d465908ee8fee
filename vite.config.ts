import { defineConfig } from 'vite';
import react from '@vitejs/plugin-react';
import { fileURLToPath } from 'node:url';

const here = (p: string) => fileURLToPath(new URL(p, import.meta.url));

export default defineConfig({
  root: here('./web'),
  publicDir: here('./web/public'),
  envDir: here('.'),
  envPrefix: 'HALVANE_',
  plugins: [react()],
  resolve: {
    alias: {
      '@app': here('./app'),
      '@client': here('./client'),
      // The MLS engine's WebAssembly module and glue, built by mls-engine/wasm/build.sh.
      '@mls-wasm': here('./build/mls-wasm'),
    },
  },
  build: {
    outDir: here('./build/web'),
    emptyOutDir: true,
    target: 'es2022',
  },
  server: { port: 8081, strictPort: true },
  test: {
    root: here('.'),
    include: ['app/**/*.test.{ts,tsx}', 'client/**/*.test.{ts,tsx}', 'backend/functions/**/*.test.ts'],
    environment: 'node',
  },
} as any);
