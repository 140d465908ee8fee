// The client's crypto store as the app uses it, bundled by the window test to run in the host's page.
export {
  getAllAsync,
  getCryptoDatabaseName,
  getCryptoDatabaseAsync,
  isCryptoDatabaseMarkedFailed,
  runBatchedAsync,
} from '../../../client/crypto/cryptoDatabase';
export { LocalGroupStore } from '../../../client/crypto/localGroupStore';
export { LocalMessageStore } from '../../../client/crypto/localMessageStore';
export { LocalPacketStore } from '../../../client/crypto/localPacketStore';
export { SecureVault } from '../../../client/crypto/secureVault';
