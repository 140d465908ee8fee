#include "driver.h"
#include "group/group.h"

namespace mls::vectors {
namespace {

KeyPackage parse_key_package(BytesView data) {
  Reader probe(data);
  if (data.size() > 4 && probe.u16() == kProtocolVersionMls10 && probe.u16() == 5) {
    MlsMessage m = MlsMessage::parse(data);
    return *m.get<KeyPackage>();
  }
  return decode_all(data, KeyPackage::decode);
}

void run(const json& tc, Check& check) {
  const CipherSuite& cs = *default_suite(tc["cipher_suite"].get<uint16_t>());
  GroupConfig config;
  config.clock = nullptr;  // the vectors' lifetimes are long past

  std::map<Bytes, Bytes> external;
  for (const json& p : tc["external_psks"]) external[hex(p, "psk_id")] = hex(p, "psk");
  PskLookup lookup = [&](const PreSharedKeyId& id) -> std::optional<Bytes> {
    if (id.type != PskType::external) return std::nullopt;
    auto it = external.find(id.psk_id);
    if (it == external.end()) return std::nullopt;
    return it->second;
  };

  KeyPackage kp = parse_key_package(hex(tc, "key_package"));
  Bytes init_priv = hex(tc, "init_priv"), enc_priv = hex(tc, "encryption_priv"), sig_priv = hex(tc, "signature_priv");
  check.equal("init key", kp.init_key, cs.kem_public_key(init_priv));
  check.equal("encryption key", kp.leaf_node.encryption_key, cs.kem_public_key(enc_priv));
  check.equal("signature key", kp.leaf_node.signature_key, cs.signature_public_key(sig_priv));

  MlsMessage welcome = MlsMessage::parse(hex(tc, "welcome"));
  std::optional<RatchetTree> tree;
  if (auto t = hex_opt(tc, "ratchet_tree")) tree = RatchetTree::decode(cs, *t);
  Group group = Group::join(cs, *welcome.get<Welcome>(), KeyPackagePrivate{&kp, init_priv, enc_priv, sig_priv},
                            tree ? &*tree : nullptr, lookup, config);
  for (const auto& [id, psk] : external) group.add_external_psk(id, psk);
  check.equal("initial epoch authenticator", hex(tc, "initial_epoch_authenticator"), group.epoch_authenticator());

  const json& epochs = tc["epochs"];
  for (size_t i = 0; i < epochs.size() && check.ok(); ++i) {
    const json& e = epochs[i];
    const std::string at = "epoch " + std::to_string(i) + ": ";
    try {
      for (const json& p : e["proposals"]) group.process(MlsMessage::parse(from_hex(p.get<std::string>())));
      group.process(MlsMessage::parse(hex(e, "commit")));
    } catch (const Error& err) {
      check.that(at + err.what(), false);
      break;
    }
    check.equal(at + "epoch authenticator", hex(e, "epoch_authenticator"), group.epoch_authenticator());
  }
}

}  // namespace
MLS_VECTOR_HANDLER("passive-client", run);
}  // namespace mls::vectors
