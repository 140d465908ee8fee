// Signed-in group gate: decides once on entry, then hands the current user and presence to the group's routes.

import { Suspense, useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { flushSync } from 'react-dom';
import { Outlet } from 'react-router';
import { loadBackend } from '@client/backend/loadBackend';
import { LOGIN_ROUTE, enterSignedInShell, startSignedInDeviceChecks, type ShellEntry } from '@client/backend/sessionGates';
import { useAppNavigation } from '@client/runtime/navigation';
import { ShellUserContext, type CurrentUser } from '@client/runtime/shellUser';
import { LayoutEditProvider } from '@client/shell/LayoutEditContext';
import { usePeopleSession } from '@client/people/peopleSession';
import { useDmListSession } from '@client/dm/dmList';
import { usePresenceHeartbeat, usePresenceUnload } from '@client/people/presenceSession';
import { useFeedSubscriptions } from '@client/feed/feedHooks';
import { setFeedOwnProfile } from '@client/feed/feedService';
import { useAppearanceSession } from '@client/theme/appearanceSession';
import { claimAccountScope } from '@client/runtime/accountScope';
import { showAlert } from '@client/runtime/dialogs';
import { ACCOUNT_SWITCH_ROUTE, quickSwitch, TEXT as SWITCH_TEXT, toSavedSession } from '@client/accounts/accountSwitch';
import { loadSavedAccounts, upsertSavedAccount } from '@client/accounts/savedAccounts';
import { accountSwitchDeps } from '@client/accounts/services';

// One entry at a time: an effect run twice (development checks) shares the entry in flight instead of reading
// the user's row again after the first run marked it online, which would lose the stored presence.
let entering: Promise<ShellEntry> | null = null;

function enterOnce(replace: (route: string) => void): Promise<ShellEntry> {
  if (!entering) {
    entering = loadBackend()
      .then((client) => enterSignedInShell(client, replace))
      .catch((error): ShellEntry => {
        console.error('Failed to initialize authenticated shell', error);
        replace(LOGIN_ROUTE);
        return { kind: 'redirected' };
      })
      .finally(() => {
        entering = null;
      });
  }
  return entering;
}

export default function ShellGroupLayout() {
  const { replace, push } = useAppNavigation();
  const [decided, setDecided] = useState(false);
  const [currentUser, setCurrentUser] = useState<CurrentUser | null>(null);
  const [presence, setPresence] = useState('online');
  // While a quick switch runs, the group's screens are unmounted: nothing of either account is shown.
  const [switching, setSwitching] = useState(false);

  useEffect(() => {
    let active = true;
    void enterOnce(replace).then(async (entry) => {
      if (!active) return;
      if (entry.kind === 'ready') {
        // Another account's page data (from before a sign-out or an added account) is closed before this one loads.
        await claimAccountScope(entry.currentUser.id);
        if (!active) return;
        setCurrentUser(entry.currentUser);
        setPresence(entry.presence);
      }
      setDecided(true);
    });
    return () => {
      active = false;
    };
    // Runs once when the group is entered.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  const userId = currentUser?.id;

  // Each current user is saved for the account switcher with the Backend's session when it is this user's.
  useEffect(() => {
    if (!currentUser) return;
    void (async () => {
      const client = await loadBackend();
      const session = (await client.auth.getSession()).data.session;
      const own = session && session.user.id === currentUser.id ? toSavedSession(session) : null;
      await upsertSavedAccount({ ...currentUser, auth_id: currentUser.id }, own);
    })().catch((error) => console.warn('Failed to save account switcher profile', error));
  }, [currentUser]);

  useEffect(() => {
    if (!userId) return;
    let stop: (() => void) | null = null;
    let active = true;
    void loadBackend().then((client) => {
      if (active) stop = startSignedInDeviceChecks(client, userId);
    });
    return () => {
      active = false;
      stop?.();
    };
  }, [userId]);

  // One heartbeat, one unload write and one set of people feeds per signed-in shell.
  usePresenceHeartbeat(userId);
  usePresenceUnload(userId);
  useFeedSubscriptions(userId);
  setFeedOwnProfile(currentUser);
  const currentUserRef = useRef(currentUser);
  currentUserRef.current = currentUser;
  const presenceRef = useRef(presence);
  presenceRef.current = presence;
  usePeopleSession(currentUser, { getCurrentUser: () => currentUserRef.current, getPresence: () => presenceRef.current, setCurrentUser, setPresence });
  useDmListSession(userId ?? null);
  useAppearanceSession(currentUser, setCurrentUser);

  const switchingRef = useRef(false);
  const switchAccount = useCallback(
    async (authId: string) => {
      const previous = currentUserRef.current;
      if (!previous || switchingRef.current) return;
      const target = (await loadSavedAccounts()).find((r) => r.auth_id === authId);
      if (!target) return;
      switchingRef.current = true;
      let released = false;
      try {
        const outcome = await quickSwitch(accountSwitchDeps(false), target, { ...previous, auth_id: previous.id }, async () => {
          released = true;
          // The previous account's screens, hooks and live channels end before another session is installed.
          flushSync(() => {
            setSwitching(true);
            setCurrentUser(null);
          });
          await new Promise((resolve) => setTimeout(resolve, 0));
        });
        if (outcome.kind === 'switched') {
          await claimAccountScope(outcome.user.id);
          setPresence('online');
          setCurrentUser(outcome.user as CurrentUser);
          return;
        }
        if (released) {
          await claimAccountScope(previous.id);
          setCurrentUser(previous);
        }
        if (outcome.kind === 'manage') push(ACCOUNT_SWITCH_ROUTE);
        if (outcome.kind === 'failed') showAlert(SWITCH_TEXT.quickFailedTitle, outcome.message);
      } finally {
        switchingRef.current = false;
        setSwitching(false);
      }
    },
    [push],
  );

  const context = useMemo(
    () => ({ currentUser, setCurrentUser, presence, setPresence, switchAccount }),
    [currentUser, presence, switchAccount],
  );
  if (!decided) return null;
  return (
    <ShellUserContext.Provider value={context}>
      <LayoutEditProvider>
        <div data-halvane-stack="shell" style={{ height: '100%', background: 'transparent' }}>
          <Suspense fallback={null}>
            {/* Keyed by the account: a switch starts every screen of the group afresh. */}
            {switching ? null : <Outlet key={userId ?? 'none'} />}
          </Suspense>
        </div>
      </LayoutEditProvider>
    </ShellUserContext.Provider>
  );
}
