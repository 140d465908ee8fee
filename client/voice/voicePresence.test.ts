import { describe, expect, it } from 'vitest';
import { readPresenceEntries } from './voiceModel';

describe('voice presence entries written by other clients', () => {
  it('keeps well-formed entries once per user and drops the rest', () => {
    const entries = readPresenceEntries({
      a: [{ userId: 'u1', name: 'Ann', avatarUrl: 'https://cdn.example/a.png' }, { userId: 'u1', name: 'Ann again' }],
      b: [{ userId: 'u2', name: 'x'.repeat(500), avatarUrl: 'javascript:alert(1)' }],
      c: [{ userId: 42, name: 'no id' }, { name: 'missing' }, null, 'text'],
      d: { not: 'a list' },
      e: [{ userId: 'y'.repeat(65), name: 'long id' }],
    });
    expect(entries).toEqual([
      { userId: 'u1', name: 'Ann', avatarUrl: 'https://cdn.example/a.png' },
      { userId: 'u2', name: 'User', avatarUrl: null },
    ]);
  });

  it('reads a bounded number of entries', () => {
    const flood = { k: Array.from({ length: 5000 }, (_, i) => ({ userId: `u${i}`, name: 'n' })) };
    expect(readPresenceEntries(flood)).toHaveLength(100);
  });
});
