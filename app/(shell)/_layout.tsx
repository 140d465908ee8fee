// Signed-in group gate: decides once on entry, then hands the current user and presence to the group's routes.

import { Suspense, useEffect, useMemo, useRef, useState } from 'react';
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
  const { replace } = useAppNavigation();
  const [decided, setDecided] = useState(false);
  const [currentUser, setCurrentUser] = useState<CurrentUser | null>(null);
  const [presence, setPresence] = useState('online');

  useEffect(() => {
    let active = true;
    void enterOnce(replace).then((entry) => {
      if (!active) return;
      if (entry.kind === 'ready') {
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

  const context = useMemo(() => ({ currentUser, setCurrentUser, presence, setPresence }), [currentUser, presence]);
  if (!decided) return null;
  return (
    <ShellUserContext.Provider value={context}>
      <LayoutEditProvider>
        <div data-halvane-stack="shell" style={{ height: '100%', background: 'transparent' }}>
          <Suspense fallback={null}>
            <Outlet />
          </Suspense>
        </div>
      </LayoutEditProvider>
    </ShellUserContext.Provider>
  );
}
