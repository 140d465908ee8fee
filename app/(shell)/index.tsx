// PLACEHOLDER route entry: the application shell is built by later work; this entry only holds its place in
// the route table and shows who the signed-in group let in.

import { PlaceholderScreen } from '@client/runtime/PlaceholderScreen';
import { useShellUser } from '@client/runtime/shellUser';

export default function ShellRoute() {
  const { currentUser, presence } = useShellUser();
  return (
    <PlaceholderScreen route="/(shell)" title="Welcome to Halvane">
      <p data-shell-user={currentUser?.id ?? ''} data-shell-presence={presence} style={{ margin: '8px 0 0', fontSize: 13 }}>
        {currentUser ? `Signed in as ${String(currentUser.email ?? currentUser.id)}` : 'Signing in…'}
      </p>
    </PlaceholderScreen>
  );
}
