// The account section of the user settings: e-mail, password, account information and the danger zone.

import { useCallback, useEffect, useMemo, useState } from 'react';
import { createClient } from '@supabase/supabase-js';
import { loadBackend } from '../backend/loadBackend';
import { BACKEND_PUBLISHABLE_KEY, BACKEND_URL } from '../runtime/config';
import { dialogs } from '../runtime/dialogs';
import { useAppNavigation } from '../runtime/navigation';
import { useShellUser } from '../runtime/shellUser';
import { THEME } from '../theme/tokens';
import { Block, Card, fieldStyle, primaryButton, secondaryButton, SettingsHeading } from '../people/profile/settingsUi';
import { changeEmail, changePassword, deleteAccount, loadDeletionStatus, type AccountDeletionStatus, type AccountDeps } from './accountSettings';

/** Checks a password on a separate session that is ended at once; the page's own session is untouched. */
async function verifyPassword(email: string, password: string) {
  const probe = createClient(BACKEND_URL, BACKEND_PUBLISHABLE_KEY || 'missing-publishable-key', {
    auth: { persistSession: false, autoRefreshToken: false, detectSessionInUrl: false, storageKey: 'halvane.passwordCheck' },
  });
  const { error } = await probe.auth.signInWithPassword({ email: email.trim().toLowerCase(), password });
  if (!error) await probe.auth.signOut({ scope: 'local' }).catch(() => {});
  return { error };
}

function PasswordInput({ placeholder, value, onChange, showLabel, hideLabel }: { placeholder: string; value: string; onChange: (v: string) => void; showLabel: string; hideLabel: string }) {
  const [shown, setShown] = useState(false);
  return (
    <div style={{ display: 'flex', gap: 6 }}>
      <input type={shown ? 'text' : 'password'} aria-label={placeholder} placeholder={placeholder} value={value} autoComplete="new-password" onChange={(e) => onChange(e.currentTarget.value)} style={{ ...fieldStyle, flex: 1 }} />
      <button type="button" aria-label={shown ? hideLabel : showLabel} style={secondaryButton} onClick={() => setShown((v) => !v)}>{shown ? '🙈' : '👁'}</button>
    </div>
  );
}

export function AccountSection() {
  const { currentUser } = useShellUser();
  const { replace } = useAppNavigation();
  const userId = currentUser?.id ?? null;
  const email = (currentUser?.email as string | null | undefined) ?? null;
  const [status, setStatus] = useState<AccountDeletionStatus | null>(null);
  const [deleting, setDeleting] = useState(false);
  const [emailForm, setEmailForm] = useState<{ open: boolean; value: string }>({ open: false, value: '' });
  const [profileBusy, setProfileBusy] = useState(false);
  const [passwordForm, setPasswordForm] = useState({ open: false, current: '', next: '', confirm: '' });
  const [updating, setUpdating] = useState(false);

  const deps = useMemo<AccountDeps>(
    () => ({
      userId: () => userId,
      email: () => email,
      rpc: async (name) => (await loadBackend()).rpc(name),
      verifyPassword,
      updateUser: async (attributes) => (await loadBackend()).auth.updateUser(attributes),
      signOut: async () => {
        await (await loadBackend()).auth.signOut().catch(() => {});
      },
      goToStart: () => replace('/'),
      showAlert: dialogs.showAlert,
      confirm: dialogs.confirm,
    }),
    [userId, email, replace],
  );

  const refresh = useCallback(async () => setStatus(await loadDeletionStatus(deps)), [deps]);
  useEffect(() => {
    void refresh();
  }, [refresh]);

  const createdAt = typeof currentUser?.created_at === 'string' ? new Date(currentUser.created_at) : null;
  const blocking = status?.blocking_servers ?? [];
  const transferable = status?.transferable_servers ?? [];

  return (
    <section data-settings-section="account" aria-label="Account">
      <SettingsHeading>Account</SettingsHeading>
      <Block title="EMAIL" action={<button type="button" style={secondaryButton} onClick={() => setEmailForm((f) => ({ open: !f.open, value: '' }))}>{emailForm.open ? 'Cancel' : 'Change'}</button>}>
        <div style={{ color: THEME.text, fontSize: 14 }}>{email ?? ''}</div>
        {emailForm.open ? (
          <div style={{ display: 'flex', gap: 8, marginTop: 8 }}>
            <input type="email" aria-label="New email address" placeholder="New email address" value={emailForm.value} onChange={(e) => setEmailForm({ open: true, value: e.currentTarget.value })} style={{ ...fieldStyle, flex: 1 }} />
            <button
              type="button"
              style={primaryButton}
              disabled={profileBusy}
              onClick={async () => {
                setProfileBusy(true);
                try {
                  if (await changeEmail(deps, emailForm.value)) setEmailForm({ open: false, value: '' });
                } finally {
                  setProfileBusy(false);
                }
              }}
            >
              Send Verification
            </button>
          </div>
        ) : null}
      </Block>
      <Block title="PASSWORD" action={<button type="button" style={secondaryButton} onClick={() => setPasswordForm((f) => ({ open: !f.open, current: '', next: '', confirm: '' }))}>{passwordForm.open ? 'Cancel' : 'Change'}</button>}>
        <div style={{ color: THEME.subtext, fontSize: 13 }}>Change your account password</div>
        {passwordForm.open ? (
          <div style={{ display: 'flex', flexDirection: 'column', gap: 8, marginTop: 8 }}>
            <div style={{ color: THEME.textMuted, fontSize: 12 }}>Must be at least 12 characters and include an uppercase letter, a number, and a special character.</div>
            <PasswordInput placeholder="Current password" value={passwordForm.current} onChange={(v) => setPasswordForm((f) => ({ ...f, current: v }))} showLabel="Show current password" hideLabel="Hide current password" />
            <PasswordInput placeholder="New password" value={passwordForm.next} onChange={(v) => setPasswordForm((f) => ({ ...f, next: v }))} showLabel="Show new password" hideLabel="Hide new password" />
            <PasswordInput placeholder="Confirm new password" value={passwordForm.confirm} onChange={(v) => setPasswordForm((f) => ({ ...f, confirm: v }))} showLabel="Show new password confirmation" hideLabel="Hide new password confirmation" />
            <button
              type="button"
              style={primaryButton}
              disabled={updating}
              onClick={async () => {
                setUpdating(true);
                try {
                  if (await changePassword(deps, passwordForm.current, passwordForm.next, passwordForm.confirm)) setPasswordForm({ open: false, current: '', next: '', confirm: '' });
                } finally {
                  setUpdating(false);
                }
              }}
            >
              {updating ? 'Updating...' : 'Update Password'}
            </button>
          </div>
        ) : null}
      </Block>
      <Block title="ACCOUNT INFO">
        <div style={{ display: 'flex', justifyContent: 'space-between', color: THEME.text, fontSize: 14 }}>
          <span>Member Since</span>
          <span data-member-since>{createdAt && !Number.isNaN(createdAt.getTime()) ? createdAt.toLocaleDateString() : '-'}</span>
        </div>
      </Block>
      <Block title="DANGER ZONE">
        <Card danger>
          <div style={{ color: THEME.headerText, fontWeight: 700 }}>Delete Account</div>
          <div style={{ color: THEME.subtext, fontSize: 13, margin: '4px 0 8px' }}>
            This permanently removes your account and clears your DMs, server messages, friendships, memberships, posts, comments, and related account data.
          </div>
          {blocking.length > 0 ? (
            <div data-blocking-servers style={{ color: THEME.text, fontSize: 13 }}>
              <div>You can't delete your account yet because you still own these servers with no other owner:</div>
              {blocking.map((s) => <div key={String(s.server_id)}>{`* ${s.name}`}</div>)}
              <div style={{ color: THEME.textMuted }}>Add another server owner for each of those servers, or delete the server first.</div>
            </div>
          ) : transferable.length > 0 ? (
            <div data-transferable-servers style={{ color: THEME.text, fontSize: 13 }}>
              <div>If you continue, ownership will transfer to another existing owner in:</div>
              {transferable.map((s) => <div key={String(s.server_id)}>{`* ${s.name}`}</div>)}
            </div>
          ) : null}
          <button
            type="button"
            style={{ ...primaryButton, background: THEME.danger, marginTop: 10 }}
            disabled={deleting || blocking.length > 0}
            onClick={() => void deleteAccount(deps, setDeleting, setStatus)}
          >
            {deleting ? 'Checking...' : 'Delete Account'}
          </button>
        </Card>
      </Block>
    </section>
  );
}
