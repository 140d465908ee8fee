// Device checks the session gates call at shell entry and while a user is signed in.
//
// Contract, filled by device registration (local crypto store and device registration): until that work lands
// this device has no MLS device record, so its access state is "none", there is no local MLS state to clear,
// no registration to refresh and no key package to publish. The gates already call these functions at the
// right moments and act on their answers; device registration replaces the bodies, not the call sites.

export type DeviceAccessState = 'none' | 'active' | 'revoked' | 'blacklisted';

export interface ClearLocalMlsOptions {
  preserveDeviceId?: boolean;
}

/** Access state of this device for the user: "none" while no device record exists. */
export async function getLocalMlsDeviceAccessState(_userId: string): Promise<DeviceAccessState> {
  return 'none';
}

/** Clears the user's local MLS state; with no device record there is nothing to clear. */
export async function clearAllLocalMlsRuntimeState(_userId: string, _options: ClearLocalMlsOptions = {}): Promise<void> {}

/** Registers this device again; with no device record there is nothing to refresh. */
export async function refreshLocalMlsDeviceRegistration(_userId: string): Promise<void> {}

/** Makes sure the Backend holds an unconsumed key package of this device; none exists without a device record. */
export async function ensurePublishedDmKeyPackage(_userId: string): Promise<void> {}
