import { defineConfig } from 'vitest/config';
import { fileURLToPath } from 'node:url';

// The benchmark runs under vitest only to reach the Backend and browser harnesses as the suites do
// (the page is built with vite from bench/attachments/page); it asserts nothing.
export default defineConfig({
  test: {
    root: fileURLToPath(new URL('../..', import.meta.url)),
    include: ['bench/attachments/measure.ts'],
    environment: 'node',
    testTimeout: 1_800_000,
    hookTimeout: 300_000,
  },
});
