// The create-server wizard as a route screen; done or left, it returns to the shell.

import { useAppNavigation } from '@client/runtime/navigation';
import { CreateServerWizard } from '@client/servers/CreateServerWizard';

export default function CreateServerRoute() {
  const { replace, back } = useAppNavigation();
  return <CreateServerWizard variant="route" onCreated={() => replace('/(shell)')} onLeave={back} />;
}
