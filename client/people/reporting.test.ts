import { describe, expect, it, vi } from 'vitest';
import { useReporting, type ReportRow } from './reporting';

function setup(answer: string | null, userId: string | null = 'me', error: { message: string } | null = null) {
  const alerts: string[][] = [];
  const rows: ReportRow[] = [];
  const prompt = vi.fn(() => answer);
  const r = useReporting(userId, {
    deps: {
      prompt,
      showAlert: (t, m) => void alerts.push([t, m]),
      insertReport: async (row) => {
        rows.push(row);
        return { error };
      },
    },
  });
  return { r, alerts, rows, prompt };
}

describe('reporting', () => {
  it('refuses a reason of spaces and a cancelled prompt, inserting nothing', async () => {
    const spaces = setup('   ');
    await spaces.r.reportMessage({ id: 5, sender_id: 'bob' }, 7);
    expect(spaces.rows).toEqual([]);
    expect(spaces.alerts).toEqual([['Reason required', 'Please include a reason for the report.']]);
    const cancelled = setup(null);
    await cancelled.r.reportUser({ auth_id: 'bob', display_name: 'Bob' }, null);
    expect(cancelled.rows).toEqual([]);
    expect(cancelled.alerts).toEqual([]);
    expect(cancelled.prompt).toHaveBeenCalledWith('Report User', 'Why are you reporting Bob?', '');
  });

  it.each([
    ['channel message', (r: ReturnType<typeof useReporting>) => r.reportMessage({ id: '12', sender_id: 'bob' }, '3'), { reported_user_id: 'bob', message_id: 12, server_id: 3 }, 'Thanks. Your report has been submitted.'],
    ['direct message stores no server', (r: ReturnType<typeof useReporting>) => r.reportMessage({ id: 9, sender_id: 'bob' }, null), { reported_user_id: 'bob', message_id: 9, server_id: null }, 'Thanks. Your report has been submitted.'],
    ['server stores no user and no message', (r: ReturnType<typeof useReporting>) => r.handleReportServer({ id: 4 }), { reported_user_id: null, message_id: null, server_id: 4 }, 'Thanks. Your server report has been submitted.'],
    ['user in a server context', (r: ReturnType<typeof useReporting>) => r.reportUser({ auth_id: 'bob', username: 'bob' }, 8), { reported_user_id: 'bob', message_id: null, server_id: 8 }, 'Thanks. Your report has been submitted.'],
  ])('%s', async (_name, act, expected, thanks) => {
    const s = setup('  rude  ');
    await act(s.r);
    expect(s.rows).toEqual([{ reporter_id: 'me', reason: 'rude', ...expected }]);
    expect(s.alerts).toEqual([['Reported', thanks]]);
  });

  it('signed out shows "Sign in"; a failed insert shows the Backend message', async () => {
    const out = setup('spam', null);
    await out.r.reportMessage({ id: 1, sender_id: 'bob' }, null);
    expect(out.rows).toEqual([]);
    expect(out.alerts).toEqual([['Sign in', 'You need to be signed in to send a report.']]);
    const failed = setup('spam', 'me', { message: 'Too many reports. Please try again later.' });
    await failed.r.reportMessage({ id: 1, sender_id: 'bob' }, null);
    expect(failed.alerts).toEqual([['Report failed', 'Too many reports. Please try again later.']]);
  });
});
