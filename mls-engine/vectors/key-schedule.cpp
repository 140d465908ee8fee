/*
 * Checks a key-schedule vector by walking its epochs in order. For each epoch it builds the group
 * context from the case's group id, the epoch number and that epoch's hashes, then checks the
 * context's encoding. It then derives the epoch secrets and compares each one. The derived init
 * secret feeds the next epoch, so a mismatch in one epoch also spoils the results of every later
 * epoch.
 */
#include "driver.h"
#include "schedule/group_context.h"
#include "schedule/key_schedule.h"

namespace mls::vectors {
namespace {

void run(const json& tc, Check& check) {
  const uint16_t suite_id = tc["cipher_suite"].get<uint16_t>();
  const CipherSuite& cs = *default_suite(suite_id);
  Bytes init_secret = hex(tc, "initial_init_secret");
  const json& epochs = tc["epochs"];
  for (size_t i = 0; i < epochs.size(); ++i) {
    const json& e = epochs[i];
    const std::string at = "epoch " + std::to_string(i) + " ";
    GroupContext gc;
    gc.cipher_suite = suite_id;
    gc.group_id = hex(tc, "group_id");
    // Epoch numbers are the array positions, starting at 0.
    gc.epoch = i;
    gc.tree_hash = hex(e, "tree_hash");
    gc.confirmed_transcript_hash = hex(e, "confirmed_transcript_hash");
    Bytes ctx = gc.encoded();
    check.equal(at + "group_context", hex(e, "group_context"), ctx);

    // The init secret is the one derived in the previous epoch, or the case's initial value for
    // epoch 0.
    EpochSecrets s = epoch_secrets(cs, init_secret, hex(e, "commit_secret"), hex(e, "psk_secret"), ctx);
    check.equal(at + "joiner_secret", hex(e, "joiner_secret"), s.joiner_secret);
    check.equal(at + "welcome_secret", hex(e, "welcome_secret"), s.welcome_secret);
    check.equal(at + "init_secret", hex(e, "init_secret"), s.init_secret);
    check.equal(at + "sender_data_secret", hex(e, "sender_data_secret"), s.sender_data_secret);
    check.equal(at + "encryption_secret", hex(e, "encryption_secret"), s.encryption_secret);
    check.equal(at + "exporter_secret", hex(e, "exporter_secret"), s.exporter_secret);
    check.equal(at + "epoch_authenticator", hex(e, "epoch_authenticator"), s.epoch_authenticator);
    check.equal(at + "external_secret", hex(e, "external_secret"), s.external_secret);
    check.equal(at + "confirmation_key", hex(e, "confirmation_key"), s.confirmation_key);
    check.equal(at + "membership_key", hex(e, "membership_key"), s.membership_key);
    check.equal(at + "resumption_psk", hex(e, "resumption_psk"), s.resumption_psk);
    // The external public key derived from the external secret must match the given one.
    check.equal(at + "external_pub", hex(e, "external_pub"), external_key_pair(cs, s.external_secret).pub);
    const json& x = e["exporter"];
    check.equal(at + "exporter", hex(x, "secret"),
                mls_exporter(cs, s.exporter_secret, x["label"].get<std::string>(), hex(x, "context"),
                             x["length"].get<size_t>()));
    // Carries this epoch's computed init secret, not the expected one, into the next iteration.
    init_secret = s.init_secret;
  }
}

}  // namespace
MLS_VECTOR_HANDLER("key-schedule", run);
}  // namespace mls::vectors
