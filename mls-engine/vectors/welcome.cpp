/*
 * Joins through one Welcome as the holder of a given key package. It finds that package's
 * encrypted secrets, decrypts the group secrets and then the GroupInfo, verifies the GroupInfo
 * signature and recomputes its confirmation tag.
 */
#include "driver.h"
#include "messages/mls_message.h"
#include "schedule/key_schedule.h"
#include "schedule/transcript.h"

namespace mls::vectors {
namespace {

void run(const json& tc, Check& check) {
  const CipherSuite& cs = *default_suite(tc["cipher_suite"].get<uint16_t>());
  MlsMessage kp_msg = MlsMessage::parse(hex(tc, "key_package"));
  MlsMessage w_msg = MlsMessage::parse(hex(tc, "welcome"));
  const KeyPackage* kp = kp_msg.get<KeyPackage>();
  const Welcome* welcome = w_msg.get<Welcome>();
  if (!kp || !welcome) return check.that("unexpected message types", false);

  const EncryptedGroupSecrets* egs = welcome->find(kp->ref(cs));
  if (!egs) return check.that("no entry for the key package", false);
  GroupSecrets secrets = decrypt_group_secrets(cs, hex(tc, "init_priv"), *egs, welcome->encrypted_group_info);
  // No pre-shared keys are used, so an empty PSK secret is passed here and again when deriving the
  // epoch secrets.
  Bytes welcome_key = welcome_secret(cs, secrets.joiner_secret, {});
  GroupInfo info = decrypt_group_info(cs, welcome_key, welcome->encrypted_group_info);
  check.that("GroupInfo signature does not verify", info.verify(cs, hex(tc, "signer_pub")));

  EpochSecrets epoch = epoch_secrets_from_joiner(cs, secrets.joiner_secret, {}, info.group_context.encoded());
  // The tag must equal one derived from the new epoch's confirmation key over the context's
  // confirmed transcript hash.
  check.equal("confirmation tag", info.confirmation_tag,
              confirmation_tag(cs, epoch.confirmation_key, info.group_context.confirmed_transcript_hash));
}

}  // namespace
MLS_VECTOR_HANDLER("welcome", run);
}  // namespace mls::vectors
