// The host's process plugin. The main window's access list refuses both commands.

import { invokeHost } from './hostBridge';

export async function relaunch(): Promise<void> {
  await invokeHost<null>('plugin:process|restart');
}

export async function exit(code = 0): Promise<void> {
  await invokeHost<null>('plugin:process|exit', { code });
}
