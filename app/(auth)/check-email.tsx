import { CheckEmailScreen } from '@client/accounts/screens/CheckEmailScreen';

export default function CheckEmailRoute() {
  return <CheckEmailScreen />;
}
