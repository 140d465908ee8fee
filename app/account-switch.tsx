import { AccountSwitchScreen } from '@client/accounts/screens/AccountSwitchScreen';

export default function AccountSwitchRoute() {
  return <AccountSwitchScreen />;
}
