/*
 * Replays a passive-client vector. The client joins from the Welcome using the key package, its
 * private keys, the case's external PSKs and, if given, a ratchet tree. It then processes each
 * epoch's proposals and commit in order. The epoch authenticator is compared after the join and
 * after every commit.
 */
#include "driver.h"
#include "group/group.h"

namespace mls::vectors {
namespace {

void run(const json& tc, Check& check) {
  const CipherSuite& suite = *default_suite(tc["cipher_suite"].get<uint16_t>());
  const MlsMessage kp_msg = MlsMessage::parse(hex(tc, "key_package"));
  const MlsMessage welcome_msg = MlsMessage::parse(hex(tc, "welcome"));
  const KeyPackage* kp = kp_msg.get<KeyPackage>();
  const Welcome* welcome = welcome_msg.get<Welcome>();
  // Without both messages of the expected types nothing can be joined, so one failure is recorded
  // and the case ends.
  if (!kp || !welcome) return check.that("key_package and welcome have the expected message types", false);

  KeyPackageBundle bundle;
  bundle.key_package = *kp;
  bundle.init_priv = hex(tc, "init_priv");
  bundle.encryption_priv = hex(tc, "encryption_priv");
  const Bytes signature_priv = hex(tc, "signature_priv");
  // Each private key must derive the matching public key in the key package.
  check.that("init_priv matches", suite.kem_public_key(bundle.init_priv) == kp->init_key);
  check.that("encryption_priv matches", suite.kem_public_key(bundle.encryption_priv) == kp->leaf_node.encryption_key);
  check.that("signature_priv matches", suite.signature_public_key(signature_priv) == kp->leaf_node.signature_key);

  PskStore psks;
  for (const json& p : tc["external_psks"]) psks[hex(p, "psk_id")] = hex(p, "psk");
  std::optional<RatchetTree> tree;
  // An absent or null ratchet_tree field leaves tree empty, and join then receives a null pointer.
  if (auto t = hex_opt(tc, "ratchet_tree")) tree = RatchetTree::decode(suite, *t);

  Group group = Group::join(suite, *welcome, bundle, signature_priv, tree ? &*tree : nullptr, psks);
  check.equal("initial epoch authenticator", hex(tc, "initial_epoch_authenticator"), group.epoch_authenticator());

  const json& epochs = tc["epochs"];
  for (size_t i = 0; i < epochs.size(); ++i) {
    const json& e = epochs[i];
    // Each epoch's proposals are processed before its commit.
    for (const json& p : e["proposals"]) group.process(MlsMessage::parse(from_hex(p.get<std::string>())));
    group.process(MlsMessage::parse(hex(e, "commit")));
    check.equal("epoch authenticator after commit " + std::to_string(i), hex(e, "epoch_authenticator"),
                group.epoch_authenticator());
    // Each epoch builds on the one before, so checking stops at the first epoch that fails.
    if (!check.ok()) return;
  }
}

}  // namespace
MLS_VECTOR_HANDLER("passive-client", run);
}  // namespace mls::vectors
