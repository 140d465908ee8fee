// The server settings' Roles section (role list and editor) and Members section (roles, assignment, kick).

import { useState, type CSSProperties } from 'react';
import { backend } from '../../backend/client';
import { dialogs } from '../../runtime/dialogs';
import { GLASS, THEME } from '../../theme/tokens';
import { formatUploadLimit, getServerTypeUploadLimitBytes, getServerUploadLimitOptions } from '../catalog';
import {
  assignableRoles,
  canActOnMember,
  checkRoleAssignment,
  getServerRoleBadge,
  getServerRoleColor,
  getServerRoleLabel,
  isProtectedRole,
  normalizeServerMemberRole,
  prepareRoleSave,
  roleDisplayLabel,
  ROLE_NAME_MAX,
  roleSummary,
  safeRoleColor,
  SERVER_PERMISSIONS,
  SERVER_ROLE_COLORS,
  sortServerRoles,
  type ServerRoleRecord,
  type TierRef,
} from '../roles';
import { assignMemberRole, deleteServerRole, kickMember, saveServerRole, type SettingsMember } from '../serverAdmin';
import { buttonStyle, chipStyle, Field, ui } from '../ui';

const row: CSSProperties = {
  display: 'flex',
  alignItems: 'center',
  gap: 10,
  padding: '10px 12px',
  borderRadius: 10,
  background: GLASS.card,
  border: `1px solid ${GLASS.border}`,
};
const small = (kind: 'primary' | 'secondary' | 'ghost' = 'secondary', disabled = false): CSSProperties => ({ ...buttonStyle(kind, disabled), padding: '5px 10px', fontSize: 12 });

const BADGE_PATHS = {
  crown: 'M2 19h20v2H2zM2 6l5 5 5-7 5 7 5-5-2 11H4z',
  shield: 'M12 2l8 3v6c0 5-3.4 9.4-8 11-4.6-1.6-8-6-8-11V5z',
  wrench: 'M22.7 19l-9.1-9.1c.9-2.3.4-5-1.5-6.9-2-2-5-2.4-7.4-1.3L9 6 6 9 1.6 4.7C.4 7.1.9 10.1 2.9 12.1c1.9 1.9 4.6 2.4 6.9 1.5l9.1 9.1c.4.4 1 .4 1.4 0l2.3-2.3c.5-.4.5-1.1.1-1.4z',
} as const;

export function RoleBadge({ role, size = 12 }: { role: unknown; size?: number }) {
  const badge = getServerRoleBadge(role);
  if (!badge) return null;
  return (
    <svg role="img" aria-label={`${getServerRoleLabel(role)} badge`} data-role-badge={badge} width={size} height={size} viewBox="0 0 24 24" style={{ flex: 'none', color: getServerRoleColor(role) }}>
      <path d={BADGE_PATHS[badge]} fill="currentColor" />
    </svg>
  );
}

interface RoleDraft {
  role: ServerRoleRecord | null;
  name: string;
  color: string;
  permissions: Record<string, boolean>;
  uploadLimit: number;
}

export function RolesSection({
  serverId,
  serverType,
  roles,
  tiers = [],
  onReload,
}: {
  serverId: string | number;
  serverType: string;
  roles: ServerRoleRecord[];
  tiers?: TierRef[];
  onReload: () => void;
}) {
  const [draft, setDraft] = useState<RoleDraft | null>(null);
  const [saving, setSaving] = useState(false);
  const typeLimit = getServerTypeUploadLimitBytes(serverType);
  const open = (role: ServerRoleRecord | null) =>
    setDraft({
      role,
      name: role?.name ?? '',
      color: safeRoleColor(role?.color),
      permissions: { ...(role?.permissions ?? {}) },
      uploadLimit: Number(role?.upload_limit_bytes ?? typeLimit),
    });

  const save = async () => {
    if (!draft) return;
    const prepared = prepareRoleSave(draft.role, draft, serverType);
    if ('title' in prepared) return dialogs.showAlert(prepared.title, prepared.message);
    setSaving(true);
    const { error } = await saveServerRole(backend, serverId, draft.role?.id ?? null, prepared);
    setSaving(false);
    if (error) return dialogs.showAlert('Error', error);
    setDraft(null);
    onReload();
  };

  const remove = async (role: ServerRoleRecord) => {
    if (isProtectedRole(role.name)) return dialogs.showAlert('Protected role', `${getServerRoleLabel(role.name)} can't be deleted.`);
    if (!dialogs.confirm('Delete Role', `Delete "${role.name}"?`)) return;
    await deleteServerRole(backend, role.id);
    onReload();
  };

  if (draft) {
    return (
      <div data-settings-editor="role" style={{ display: 'flex', flexDirection: 'column', gap: 14, maxWidth: 560 }}>
        <h3 style={ui.title}>{draft.role ? `Edit: ${draft.role.name}` : 'New Role'}</h3>
        <Field label="NAME">
          <input style={ui.input} value={draft.name} maxLength={ROLE_NAME_MAX} onChange={(e) => setDraft({ ...draft, name: e.target.value })} />
        </Field>
        <div>
          <span style={ui.label}>COLOR</span>
          <div role="radiogroup" aria-label="Role color" style={{ display: 'flex', gap: 8, marginTop: 6 }}>
            {SERVER_ROLE_COLORS.map((color) => (
              <button
                key={color}
                type="button"
                role="radio"
                aria-checked={draft.color === color}
                aria-label={color}
                onClick={() => setDraft({ ...draft, color })}
                style={{ width: 26, height: 26, borderRadius: 13, background: color, cursor: 'pointer', border: `2px solid ${draft.color === color ? THEME.headerText : 'transparent'}` }}
              />
            ))}
          </div>
        </div>
        <div>
          <span style={ui.label}>ADMIN PERMISSIONS</span>
          <p style={{ ...ui.hint, margin: '4px 0 8px' }}>Controls moderation and server management abilities.</p>
          {SERVER_PERMISSIONS.map((p) => (
            <label key={p.key} style={{ display: 'flex', alignItems: 'center', gap: 8, color: THEME.text, padding: '3px 0' }}>
              <input
                type="checkbox"
                checked={draft.permissions[p.key] === true}
                onChange={(e) => setDraft({ ...draft, permissions: { ...draft.permissions, [p.key]: e.target.checked } })}
              />
              {p.label}
            </label>
          ))}
        </div>
        <div>
          <span style={ui.label}>SERVER MEMBERSHIP PERMISSIONS</span>
          <div style={{ ...ui.hint, margin: '6px 0' }}>Upload Limit</div>
          <div style={{ display: 'flex', gap: 6, flexWrap: 'wrap' }}>
            {getServerUploadLimitOptions(serverType).map((o) => (
              <button key={o.value} type="button" aria-pressed={draft.uploadLimit === o.value} style={chipStyle(draft.uploadLimit === o.value)} onClick={() => setDraft({ ...draft, uploadLimit: o.value })}>
                {o.label}
              </button>
            ))}
          </div>
          <p style={{ ...ui.hint, marginTop: 6 }}>
            {`Members with this role can upload up to ${formatUploadLimit(Math.min(draft.uploadLimit, typeLimit))}, capped by the guild tier.`}
          </p>
        </div>
        <div style={{ display: 'flex', gap: 8 }}>
          <button type="button" style={buttonStyle('secondary')} onClick={() => setDraft(null)}>Cancel</button>
          <button type="button" style={buttonStyle('primary', saving)} disabled={saving} onClick={() => void save()}>{saving ? '...' : 'Save'}</button>
        </div>
      </div>
    );
  }

  return (
    <div data-settings-list="roles" style={{ display: 'flex', flexDirection: 'column', gap: 8, maxWidth: 640 }}>
      {sortServerRoles(roles, serverType, tiers).map((role) => (
        <div key={role.id} data-role-row={role.name} style={row}>
          <span aria-hidden="true" style={{ width: 12, height: 12, borderRadius: 6, background: safeRoleColor(role.color), flex: 'none' }} />
          <span style={{ display: 'flex', flexDirection: 'column', flex: 1, minWidth: 0 }}>
            <span style={{ fontWeight: 700, color: THEME.headerText }}>{roleDisplayLabel(role, tiers)}</span>
            <span style={ui.hint}>{roleSummary(role, serverType)}</span>
          </span>
          {isProtectedRole(role.name) ? (
            <span style={ui.hint}>Protected</span>
          ) : (
            <>
              <button type="button" style={small()} onClick={() => open(role)}>Edit</button>
              <button type="button" style={{ ...small(), color: THEME.danger }} onClick={() => void remove(role)}>Delete</button>
            </>
          )}
        </div>
      ))}
      <button type="button" style={{ ...buttonStyle('ghost'), alignSelf: 'flex-start' }} onClick={() => open(null)}>+ Add Role</button>
    </div>
  );
}

export function MembersSection({
  myRole,
  myUserId,
  serverType,
  members,
  roles,
  tiers = [],
  onReload,
}: {
  myRole: string | null;
  myUserId: string | null;
  serverType: string;
  members: SettingsMember[];
  roles: ServerRoleRecord[];
  tiers?: TierRef[];
  onReload: () => void;
}) {
  const [picking, setPicking] = useState<number | null>(null);
  const [assigning, setAssigning] = useState(false);
  const ordered = sortServerRoles(roles, serverType, tiers);

  const assign = async (member: SettingsMember, role: ServerRoleRecord) => {
    const refusal = checkRoleAssignment(role, myRole);
    if (refusal) return dialogs.showAlert(refusal.title, refusal.message);
    setAssigning(true);
    const { error } = await assignMemberRole(backend, member.id, role.id);
    setAssigning(false);
    if (error) return dialogs.showAlert('Error', error);
    setPicking(null);
    onReload();
  };

  const kick = async (member: SettingsMember) => {
    if (!dialogs.confirm('Kick Member', `Remove ${member.username ?? ''} from the server?`)) return;
    await kickMember(backend, member.id);
    onReload();
  };

  if (!members.length) return <p style={ui.subtitle}>No members yet.</p>;
  return (
    <div data-settings-list="members" style={{ display: 'flex', flexDirection: 'column', gap: 8, maxWidth: 680 }}>
      {members.map((member) => {
        const actions = canActOnMember(myRole, myUserId, member);
        const held = new Set(member.roles.map((r) => normalizeServerMemberRole(r)));
        // The name takes the colour of the member's highest role.
        const top = ordered.find((r) => held.has(normalizeServerMemberRole(r.name)));
        const nameColor = top ? safeRoleColor(top.color) : THEME.headerText;
        return (
          <div key={member.id} data-member-row={member.username ?? ''} style={{ display: 'flex', flexDirection: 'column', gap: 6 }}>
            <div style={row}>
              <span aria-hidden="true" style={{ width: 30, height: 30, borderRadius: 15, background: GLASS.elevated, color: THEME.headerText, display: 'inline-flex', alignItems: 'center', justifyContent: 'center', fontWeight: 800 }}>
                {(member.username?.[0] ?? '?').toUpperCase()}
              </span>
              <span style={{ display: 'flex', flexDirection: 'column', flex: 1, minWidth: 0 }}>
                <span style={{ display: 'flex', alignItems: 'center', gap: 6, color: THEME.headerText, fontWeight: 700 }}>
                  <span data-member-name style={{ color: nameColor }}>
                    {`${member.display_name || member.username || 'Unknown'} (@${member.username ?? ''})`}
                  </span>
                  <RoleBadge role={member.role} />
                </span>
                <span data-member-roles style={ui.hint}>{member.roles.map((r) => getServerRoleLabel(r)).join(', ')}</span>
              </span>
              {actions ? (
                <>
                  <button type="button" aria-expanded={picking === member.id} style={small()} onClick={() => setPicking(picking === member.id ? null : member.id)}>Role</button>
                  <button type="button" style={{ ...small(), color: THEME.danger }} onClick={() => void kick(member)}>Kick</button>
                </>
              ) : null}
            </div>
            {picking === member.id ? (
              <div
                data-role-picker
                aria-busy={assigning}
                style={{ ...row, flexWrap: 'wrap', marginLeft: 40, opacity: assigning ? 0.5 : 1, pointerEvents: assigning ? 'none' : 'auto' }}
              >
                <span style={{ ...ui.label, width: '100%' }}>ASSIGN ROLE</span>
                {assignableRoles(roles, myRole, serverType, tiers).map((role) => {
                  const has = held.has(normalizeServerMemberRole(role.name));
                  return (
                    <button key={role.id} type="button" aria-pressed={has} disabled={assigning} style={chipStyle(has)} onClick={() => void assign(member, role)}>
                      {has ? '✓ ' : ''}
                      {roleDisplayLabel(role, tiers)}
                    </button>
                  );
                })}
              </div>
            ) : null}
          </div>
        );
      })}
    </div>
  );
}
