// Unknown addresses go to "/", where the root index rule decides.

import { useEffect } from 'react';
import { useAppNavigation } from '@client/runtime/navigation';

export default function NotFound() {
  const { replace } = useAppNavigation();
  useEffect(() => replace('/'), [replace]);
  return null;
}
