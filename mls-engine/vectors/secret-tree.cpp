/*
 * Checks a secret-tree vector. The sender-data key and nonce are derived from the sender-data
 * secret and the ciphertext. A secret tree with one leaf per listed entry then yields the
 * handshake and application key and nonce for each listed generation of each leaf. All of these
 * are compared with the expected values.
 */
#include "driver.h"
#include "schedule/secret_tree.h"

namespace mls::vectors {
namespace {

void run(const json& tc, Check& check) {
  const CipherSuite& cs = *default_suite(tc["cipher_suite"].get<uint16_t>());
  const json& sd = tc["sender_data"];
  SenderDataKey sdk = sender_data_key(cs, hex(sd, "sender_data_secret"), hex(sd, "ciphertext"));
  check.equal("sender data key", hex(sd, "key"), sdk.key);
  check.equal("sender data nonce", hex(sd, "nonce"), sdk.nonce);

  const json& leaves = tc["leaves"];
  // The tree size is the number of leaf entries in the case.
  SecretTree tree(cs, hex(tc, "encryption_secret"), static_cast<uint32_t>(leaves.size()));
  for (uint32_t leaf = 0; leaf < leaves.size(); ++leaf) {
    for (const json& g : leaves[leaf]) {
      uint32_t gen = g["generation"].get<uint32_t>();
      std::string at = "leaf " + std::to_string(leaf) + " generation " + std::to_string(gen) + " ";
      // Generations are requested in the order the vector lists them.
      RatchetKey hs = tree.get(leaf, RatchetType::handshake, gen);
      RatchetKey app = tree.get(leaf, RatchetType::application, gen);
      check.equal(at + "handshake key", hex(g, "handshake_key"), hs.key);
      check.equal(at + "handshake nonce", hex(g, "handshake_nonce"), hs.nonce);
      check.equal(at + "application key", hex(g, "application_key"), app.key);
      check.equal(at + "application nonce", hex(g, "application_nonce"), app.nonce);
    }
  }
}

}  // namespace
MLS_VECTOR_HANDLER("secret-tree", run);
}  // namespace mls::vectors
