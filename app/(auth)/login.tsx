import { LoginScreen } from '@client/accounts/screens/LoginScreen';

export default function LoginRoute() {
  return <LoginScreen />;
}
