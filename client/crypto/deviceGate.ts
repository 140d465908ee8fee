// Device checks the session gates call at shell entry and while a user is signed in. The device code
// (./localMlsDevice, with the engine client and the local stores) loads on first use, off the start-up path.

import type { ClearLocalMlsOptions, DeviceAccessState, LocalMlsDeviceClient } from './localMlsDevice';

export type { ClearLocalMlsOptions, DeviceAccessState } from './localMlsDevice';

const device = () => import('./localMlsDevice');

export async function getLocalMlsDeviceAccessState(userId: string): Promise<DeviceAccessState> {
  return (await device()).getLocalMlsDeviceAccessState(userId);
}

export async function isLocalMlsDeviceRevoked(userId: string): Promise<boolean> {
  return (await device()).isLocalMlsDeviceRevoked(userId);
}

export async function clearAllLocalMlsRuntimeState(userId: string, options: ClearLocalMlsOptions = {}): Promise<void> {
  return (await device()).clearAllLocalMlsRuntimeState(userId, options);
}

export async function clearAllLocalMlsInMemoryState(userId: string): Promise<void> {
  return (await device()).clearAllLocalMlsInMemoryState(userId);
}

export async function refreshLocalMlsDeviceRegistration(userId: string): Promise<LocalMlsDeviceClient> {
  return (await device()).refreshLocalMlsDeviceRegistration(userId);
}

export async function ensurePublishedDmKeyPackage(userId: string): Promise<LocalMlsDeviceClient> {
  return (await device()).ensurePublishedDmKeyPackage(userId);
}

/** Starts opening the user's local crypto database (in a browser: worker, SQLite, files; hundreds of ms), so it
 * is ready by the time the first channel's packets are read. */
export function startOpeningLocalCryptoDatabase(userId: string): void {
  void import('./cryptoDatabase')
    .then(({ getCryptoDatabaseAsync }) => getCryptoDatabaseAsync(userId))
    .catch(() => undefined);
}

/** Starts what every database open needs (in a browser: worker, SQLite, file pool) before the user is known,
 * so the shell's first open only opens the user's file. */
export function startPreparingLocalCryptoDatabase(): void {
  void import('./cryptoDatabase')
    .then(({ prepareCryptoDatabase }) => prepareCryptoDatabase())
    .catch(() => undefined);
}
