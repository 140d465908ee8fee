// The shell: desktop panels or mobile panels around the signed-in user's place.

import { ShellScreen } from '@client/shell/ShellScreen';

export default function ShellRoute() {
  return <ShellScreen />;
}
