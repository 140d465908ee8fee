// Device checks the session gates call at shell entry and while a user is signed in (see localMlsDevice).

export {
  clearAllLocalMlsInMemoryState,
  clearAllLocalMlsRuntimeState,
  ensurePublishedDmKeyPackage,
  getLocalMlsDeviceAccessState,
  isLocalMlsDeviceRevoked,
  refreshLocalMlsDeviceRegistration,
  type ClearLocalMlsOptions,
  type DeviceAccessState,
} from './localMlsDevice';
