import { defineConfig } from 'vitest/config';
import { fileURLToPath } from 'node:url';

// The benchmark runs under vitest only to load the client's modules as the Backend suites do (the wasm engine
// module mapped in, the client's build settings); it asserts nothing.
export default defineConfig({
  test: {
    root: fileURLToPath(new URL('../..', import.meta.url)),
    include: ['bench/attachments/measure.ts'],
    environment: 'node',
    testTimeout: 1_800_000,
    hookTimeout: 300_000,
  },
});
