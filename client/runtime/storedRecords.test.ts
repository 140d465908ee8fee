import { describe, expect, it } from 'vitest';
import { mergeServerOrder, moveInOrder, parseServerOrder, sortServersByOrder } from './serverOrdering';
import { getDefaultAudioPreferences, parseAudioPreferences } from './audioPreferences';
import { sanitizeRedirectPath } from './redirect';

describe('server order', () => {
  it('merges [A,B,C] with stored [C,X,A] into [C,A,B]', () => {
    expect(mergeServerOrder(['C', 'X', 'A'], ['A', 'B', 'C'])).toEqual(['C', 'A', 'B']);
  });

  it('reads stored ids as text and anything but an array as empty', () => {
    expect(parseServerOrder('[1,"2"]')).toEqual(['1', '2']);
    expect(parseServerOrder('{"a":1}')).toEqual([]);
    expect(parseServerOrder('not json')).toEqual([]);
  });

  it('sorts by the order and keeps servers outside it in list order at the end', () => {
    const servers = [{ id: 1 }, { id: 2 }, { id: 3 }, { id: 4 }];
    expect(sortServersByOrder(servers, ['3', '1']).map((s) => s.id)).toEqual([3, 1, 2, 4]);
  });

  it('moves an id to a clamped index', () => {
    expect(moveInOrder(['a', 'b', 'c'], 'a', 2)).toEqual(['b', 'c', 'a']);
    expect(moveInOrder(['a', 'b', 'c'], 'c', -4)).toEqual(['c', 'a', 'b']);
  });
});

describe('audio record', () => {
  it.each([
    ['volume above range', { inputVolume: 250 }, { inputVolume: 100 }],
    ['volume as text', { inputVolume: 'loud' }, { inputVolume: 100 }],
    ['negative volume', { outputVolume: -3 }, { outputVolume: 0 }],
    ['fractional volume', { outputVolume: 42.6 }, { outputVolume: 43 }],
    ['non-boolean flags', { micMuted: 'yes', deafened: true }, { micMuted: false, deafened: true }],
    ['device ids', { inputDeviceId: 5, outputDeviceId: 'spk' }, { inputDeviceId: null, outputDeviceId: 'spk' }],
  ])('%s', (_, record, expected) => {
    expect(parseAudioPreferences(JSON.stringify(record))).toMatchObject(expected);
  });

  it('gives all defaults for unreadable JSON', () => {
    expect(parseAudioPreferences('{oops')).toEqual(getDefaultAudioPreferences());
  });
});

describe('sanitizeRedirectPath', () => {
  it.each([
    ['/(shell)/friends', '/(shell)/friends'],
    ['/invite/abc?x=1', '/invite/abc?x=1'],
    ['//evil.example', '/(shell)'],
    ['/\\evil.example', '/(shell)'],
    ['https://evil.example', '/(shell)'],
    ['', '/(shell)'],
    [undefined, '/(shell)'],
  ])('%s → %s', (input, expected) => {
    expect(sanitizeRedirectPath(input)).toBe(expected);
  });
});
