import { describe, expect, it } from 'vitest';
import { isMlsDirectMessageRow, isPrivateApplicationMessage } from './directMls';

const b64 = (bytes: number[]) => btoa(String.fromCharCode(...bytes));
/** MLSMessage header: version, wire format, group id, epoch, content type. */
const header = (wireFormat: number, contentType: number, groupId = [1, 2, 3]) => [0, 1, 0, wireFormat, groupId.length, ...groupId, 0, 0, 0, 0, 0, 0, 0, 4, contentType, 9, 9];

describe('direct-message rows', () => {
  it('recognises MLS rows by group and an object or JSON message', () => {
    const cases: Array<[Record<string, unknown> | null, boolean]> = [
      [{ mls_group_id: 1, mls_message: { message: 'AA==' } }, true],
      [{ mls_group_id: 1, mls_message: '{"message":"AA=="}' }, true],
      [{ mls_group_id: 1, mls_message: 'not json' }, false],
      [{ mls_group_id: null, mls_message: { message: 'AA==' } }, false],
      [{ mls_group_id: 1, mls_message: null }, false],
      [null, false],
    ];
    for (const [row, expected] of cases) expect(isMlsDirectMessageRow(row), JSON.stringify(row)).toBe(expected);
  });

  it('lets only private application messages reach the engine', () => {
    expect(isPrivateApplicationMessage(b64(header(2, 1)))).toBe(true);
    // A group id of 70 bytes takes a two-byte length; the one-byte form reads as another length.
    expect(isPrivateApplicationMessage(b64(header(2, 1, Array.from({ length: 70 }, (_, i) => i))))).toBe(false);
    expect(isPrivateApplicationMessage(b64([0, 1, 0, 2, 0x40, 70, ...Array.from({ length: 70 }, () => 7), 0, 0, 0, 0, 0, 0, 0, 1, 1]))).toBe(true);
    for (const bytes of [header(2, 3), header(2, 2), header(1, 1), header(5, 1), [0, 1, 0, 2], [0, 1, 0, 2, 0xc0, 1]]) {
      expect(isPrivateApplicationMessage(b64(bytes)), JSON.stringify(bytes.slice(0, 6))).toBe(false);
    }
    expect(isPrivateApplicationMessage('%%%')).toBe(false);
  });
});
