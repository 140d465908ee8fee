import { describe, expect, it } from 'vitest';
import { isLocalBackendUrl } from './config';

describe('local Backend address', () => {
  it.each([
    ['http://127.0.0.1:54321', true],
    ['http://localhost:8000', true],
    ['http://[::1]:54321', true],
    ['https://project.example.co', false],
    ['http://127.0.0.1.example.com', false],
    ['not a url', false],
  ])('%s → %s', (url, local) => {
    expect(isLocalBackendUrl(url)).toBe(local);
  });
});
