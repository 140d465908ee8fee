import { describe, expect, it } from 'vitest';
import { inviteMessageText } from './inviteMessage';

describe('server invite message', () => {
  it('carries the join link of the server, and refuses a server without an invite code', () => {
    const text = inviteMessageText({ id: 1, name: 'club', display_name: 'The Club', invite_code: 'abc123' } as never);
    expect(text).toMatch(/^Join me on The Club: \S+\/join\/abc123$/);
    for (const code of [null, undefined, '  ']) expect(() => inviteMessageText({ id: 1, name: 'x', invite_code: code } as never)).toThrow(/no invite link/);
  });
});
