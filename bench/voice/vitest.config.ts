import { defineConfig } from 'vitest/config';
import { fileURLToPath } from 'node:url';

// The benchmark runs under vitest only to share the browser test harness; it asserts nothing.
export default defineConfig({
  test: {
    root: fileURLToPath(new URL('../..', import.meta.url)),
    include: ['bench/voice/measure.ts'],
    environment: 'node',
    testTimeout: 1_800_000,
    hookTimeout: 300_000,
  },
});
