// The invite page ("/join/[code]" and "/invite/[code]"): the server's preview, then join, request or sign in.

import { useEffect, useRef, useState } from 'react';
import { backend } from '../backend/client';
import { useAppNavigation, useRouteParams } from '../runtime/navigation';
import { GLASS, THEME, webBlur } from '../theme/tokens';
import { cancelServerJoinRequest, directJoin, errorMessage, getServerInvitePreview, isNetworkFailure, joinServerByInviteCode } from './membership';
import { ServerIcon, buttonStyle, ui } from './ui';
import type { InvitePreview } from './types';

const pill = { padding: '4px 10px', borderRadius: 999, border: `1px solid ${GLASS.border}`, background: GLASS.card, fontSize: 12, color: THEME.subtext } as const;

export function InviteScreen() {
  const { replace, push } = useAppNavigation();
  const params = useRouteParams();
  const code = String(params.code ?? '').trim();
  const [signedIn, setSignedIn] = useState<boolean | null>(null);
  const [preview, setPreview] = useState<InvitePreview | null>(null);
  const [loading, setLoading] = useState(Boolean(code));
  const [error, setError] = useState<string | null>(code ? null : 'This invite link is missing its code.');
  const [busy, setBusy] = useState(false);
  const running = useRef(false);

  useEffect(() => {
    if (!code) return;
    let active = true;
    const load = async () => {
      try {
        const found = await getServerInvitePreview(backend, code);
        if (!active) return;
        if (!found) setError('This invite link is invalid or expired.');
        else {
          setPreview(found);
          setError(null);
        }
      } catch (e) {
        if (active) setError(errorMessage(e));
      } finally {
        if (active) setLoading(false);
      }
    };
    void backend.auth.getSession().then(({ data }) => {
      if (!active) return;
      setSignedIn(Boolean(data.session));
      void load();
    });
    const { data } = backend.auth.onAuthStateChange((event, session) => {
      if (event === 'SIGNED_IN' || event === 'SIGNED_OUT' || event === 'INITIAL_SESSION') {
        setSignedIn(Boolean(session));
        if (event !== 'INITIAL_SESSION') void load();
      }
    });
    return () => {
      active = false;
      data.subscription.unsubscribe();
    };
  }, [code]);

  const act = async () => {
    if (running.current || !preview) return;
    running.current = true;
    setBusy(true);
    setError(null);
    try {
      if (preview.pending_join_request && !preview.already_member) {
        try {
          await cancelServerJoinRequest(backend, preview.id);
          setPreview({ ...preview, pending_join_request: false, join_request_status: null });
        } catch (e) {
          setError(errorMessage(e));
        }
        return;
      }
      let result: InvitePreview | null = null;
      try {
        result = await joinServerByInviteCode(backend, code);
      } catch (e) {
        if (!isNetworkFailure(e) || preview.require_approval) {
          setError(errorMessage(e) || 'Something went wrong while joining this server.');
          return;
        }
        const { data } = await backend.auth.getUser();
        if (!data.user) {
          setError('Sign in required to join this server.');
          return;
        }
        try {
          await directJoin(backend, preview.id, data.user.id);
        } catch (joinError) {
          setError(errorMessage(joinError));
          return;
        }
        result = { ...preview, already_member: true, pending_join_request: false };
      }
      if (!result) {
        setError('Something went wrong while joining this server.');
        return;
      }
      setPreview(result);
      if (!(result.pending_join_request && !result.already_member)) replace('/(shell)');
    } finally {
      running.current = false;
      setBusy(false);
    }
  };

  const signIn = (mode: 'signin' | 'signup') =>
    push({ pathname: '/(auth)/login', params: { mode, redirectTo: `/join/${encodeURIComponent(code)}` } });

  let action: React.ReactNode = null;
  if (preview && signedIn) {
    if (preview.already_member) {
      action = (
        <button type="button" style={buttonStyle('primary')} onClick={() => replace('/(shell)')}>
          Open server
        </button>
      );
    } else if (preview.pending_join_request) {
      action = (
        <button type="button" style={buttonStyle('secondary', busy)} disabled={busy} onClick={() => void act()}>
          {busy ? 'Cancelling...' : 'Cancel request'}
        </button>
      );
    } else {
      const approval = preview.require_approval;
      action = (
        <button type="button" style={buttonStyle('primary', busy)} disabled={busy} onClick={() => void act()}>
          {busy ? (approval ? 'Sending request...' : 'Joining...') : approval ? 'Request to join' : 'Join server'}
        </button>
      );
    }
  } else if (preview && signedIn === false) {
    action = (
      <>
        <p style={ui.subtitle}>Sign in or make an account first, then you can join this server.</p>
        <div style={{ display: 'flex', gap: 8, justifyContent: 'center' }}>
          <button type="button" style={buttonStyle('primary')} onClick={() => signIn('signin')}>
            Sign in
          </button>
          <button type="button" style={buttonStyle('secondary')} onClick={() => signIn('signup')}>
            Create account
          </button>
        </div>
      </>
    );
  }

  const count = preview?.member_count ?? 0;
  return (
    <main data-invite-screen style={{ minHeight: '100%', height: '100%', overflowY: 'auto', boxSizing: 'border-box', display: 'flex', alignItems: 'center', justifyContent: 'center', padding: 24, color: THEME.text, fontFamily: THEME.fontFamily }}>
      <div style={{ width: '100%', maxWidth: 440, display: 'flex', flexDirection: 'column', gap: 14, textAlign: 'center', padding: 24, borderRadius: 16, border: `1px solid ${GLASS.border}`, background: GLASS.card, ...webBlur }}>
        <div style={{ fontSize: 11, fontWeight: 800, letterSpacing: 2, color: THEME.accent }}>HALVANE INVITE</div>
        <h1 style={{ ...ui.title, fontSize: 26 }}>Join a server</h1>
        {loading ? (
          <p style={ui.subtitle}>Loading invite...</p>
        ) : !preview ? (
          <div role="alert">
            <strong style={{ color: THEME.headerText }}>Invite unavailable</strong>
            <p style={ui.subtitle}>{error}</p>
          </div>
        ) : (
          <>
            <div style={{ display: 'flex', justifyContent: 'center' }}>
              <ServerIcon server={preview} size={72} />
            </div>
            <h2 style={ui.title}>{preview.display_name || 'Server invite'}</h2>
            {preview.handle ? <div style={ui.hint}>h/{preview.handle}</div> : null}
            <p style={ui.subtitle}>
              {preview.description ||
                (preview.require_approval ? 'This server reviews join requests before adding new members.' : 'This invite will add you to the server.')}
            </p>
            <div style={{ display: 'flex', gap: 6, justifyContent: 'center', flexWrap: 'wrap' }}>
              <span style={pill}>
                {count}
                {count === 1 ? ' member' : ' members'}
              </span>
              {preview.category ? <span style={pill}>{preview.category}</span> : null}
              {preview.visibility ? <span style={pill}>{preview.visibility}</span> : null}
            </div>
            {error ? (
              <div role="alert" style={{ color: THEME.danger, fontSize: 13 }}>
                {error}
              </div>
            ) : null}
            {action}
          </>
        )}
      </div>
    </main>
  );
}
