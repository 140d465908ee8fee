import { ResetPasswordScreen } from '@client/accounts/screens/ResetPasswordScreen';

export default function ResetPasswordRoute() {
  return <ResetPasswordScreen />;
}
