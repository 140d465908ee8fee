import { ForgotPasswordScreen } from '@client/accounts/screens/ForgotPasswordScreen';

export default function ForgotPasswordRoute() {
  return <ForgotPasswordScreen />;
}
