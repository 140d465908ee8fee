import type { ShellServer } from '../shell/shellData';

/** A `servers` row as lists carry it, with the derived fields of list entries. */
export interface ServerRecord extends ShellServer {
  id: number | string;
  name: string;
  display_name?: string | null;
  handle?: string | null;
  description?: string | null;
  category?: string | null;
  server_type?: string | null;
  billing_status?: string | null;
  visibility?: string | null;
  invite_code?: string | null;
  rules?: string | null;
  welcome_message?: string | null;
  require_approval?: boolean;
  monetization_enabled?: boolean;
  subscription_price?: number | null;
  icon_url?: string | null;
  banner_url?: string | null;
  created_at?: string | null;
  member_count?: number;
  isMember?: boolean;
  pending_join_request?: boolean;
  my_role?: string | null;
  member_role?: string | null;
  joined_at?: string | null;
  [field: string]: unknown;
}

/** The invite preview / invite-join result. */
export interface InvitePreview {
  id: number;
  display_name: string | null;
  handle: string | null;
  icon_url: string | null;
  description: string | null;
  category: string | null;
  visibility: string | null;
  member_count: number;
  require_approval: boolean;
  already_member: boolean;
  pending_join_request: boolean;
  join_request_status: string | null;
  invite_code?: string | null;
}

export function serverDisplayName(server: { display_name?: string | null; name?: string | null }): string {
  return server.display_name || server.name || '';
}

/** The list-entry form of a row: `name` always set for the rail. */
export function toServerRecord(row: Record<string, unknown>): ServerRecord {
  const record = { ...row } as ServerRecord;
  record.name = String(row.name ?? '') || String(row.display_name ?? '');
  return record;
}
