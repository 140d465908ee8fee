import { AuthCallbackScreen } from '@client/accounts/screens/AuthCallbackScreen';

export default function AuthCallbackRoute() {
  return <AuthCallbackScreen />;
}
