// Reports of a message, a user or a server: the reason prompt, the insert into `reports`, and the texts.

import { loadBackend } from '../backend/loadBackend';
import { dialogs } from '../runtime/dialogs';

export interface ReportingDeps {
  prompt: (title: string, message: string, defaultValue?: string) => string | null;
  showAlert: (title: string, message: string) => void;
  insertReport: (row: ReportRow) => Promise<{ error: { message?: string } | null }>;
}

export interface ReportRow {
  reporter_id: string;
  reported_user_id: string | null;
  message_id: number | null;
  server_id: number | null;
  reason: string;
}

const defaultDeps: ReportingDeps = {
  prompt: dialogs.prompt,
  showAlert: dialogs.showAlert,
  insertReport: async (row) => {
    const client = await loadBackend();
    const { error } = await client.from('reports').insert(row);
    return { error };
  },
};

function toId(value: unknown): number | null {
  if (value == null || value === '') return null;
  const n = Number(value);
  return Number.isSafeInteger(n) ? n : null;
}

/** Asks for a reason; null when cancelled or when it is empty after trimming (then says so). */
function askReason(deps: ReportingDeps, title: string, text: string): string | null {
  const answer = deps.prompt(title, text, '');
  if (answer == null) return null;
  const reason = answer.trim();
  if (!reason) {
    deps.showAlert('Reason required', 'Please include a reason for the report.');
    return null;
  }
  return reason;
}

export function useReporting(currentUserId: string | null | undefined, options: { setServerMenuVisible?: (visible: boolean) => void; deps?: Partial<ReportingDeps> } = {}) {
  const deps: ReportingDeps = { ...defaultDeps, ...options.deps };

  const promptForReportReason = (kind: 'message' | 'server' | string) => askReason(deps, 'Report', `Why are you reporting this ${kind}?`);

  const submitReport = async (reason: string, reportedUserId: string | null, messageId: unknown, serverId: unknown): Promise<boolean> => {
    if (!currentUserId) {
      deps.showAlert('Sign in', 'You need to be signed in to send a report.');
      return false;
    }
    const { error } = await deps.insertReport({
      reporter_id: currentUserId,
      reported_user_id: reportedUserId || null,
      message_id: toId(messageId),
      server_id: toId(serverId),
      reason,
    });
    if (error) {
      deps.showAlert('Report failed', error.message || 'Could not send the report.');
      return false;
    }
    return true;
  };

  const handleReportServer = async (server: { id?: unknown } | null | undefined): Promise<void> => {
    options.setServerMenuVisible?.(false);
    if (server?.id == null) return;
    const reason = promptForReportReason('server');
    if (!reason) return;
    if (await submitReport(reason, null, null, server.id)) deps.showAlert('Reported', 'Thanks. Your server report has been submitted.');
  };

  /** "Report Message": the sender is the reported user; the channel's server, or none in a direct conversation. */
  const reportMessage = async (message: { id?: unknown; sender_id?: unknown }, serverId: unknown): Promise<void> => {
    const reason = promptForReportReason('message');
    if (!reason) return;
    const sender = typeof message.sender_id === 'string' ? message.sender_id : null;
    if (await submitReport(reason, sender, message.id, serverId ?? null)) deps.showAlert('Reported', 'Thanks. Your report has been submitted.');
  };

  /** "Report User" of the user action menu; `onDone` closes the menu after a sent report. */
  const reportUser = async (user: { auth_id: string; display_name?: string | null; username?: string | null }, serverId: unknown, onDone?: () => void): Promise<void> => {
    if (user.auth_id === currentUserId) return;
    const reason = askReason(deps, 'Report User', `Why are you reporting ${user.display_name || user.username || 'this user'}?`);
    if (!reason) return;
    if (await submitReport(reason, user.auth_id, null, serverId ?? null)) {
      deps.showAlert('Reported', 'Thanks. Your report has been submitted.');
      onDone?.();
    }
  };

  return { promptForReportReason, submitReport, handleReportServer, reportMessage, reportUser };
}
