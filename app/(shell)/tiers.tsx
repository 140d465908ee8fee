// Route entry of /(shell)/tiers: the Key Tier screen; its back arrow returns to the shell.

import { KeyTierView } from '@client/economy/EconomyViews';
import { useAppNavigation } from '@client/runtime/navigation';
import { THEME } from '@client/theme/tokens';

export default function TiersRoute() {
  const { replace } = useAppNavigation();
  return (
    <div data-tiers-screen style={{ height: '100%', fontFamily: THEME.fontFamily }}>
      <KeyTierView onBack={() => replace('/(shell)')} />
    </div>
  );
}
