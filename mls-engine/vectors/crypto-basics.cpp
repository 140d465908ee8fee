/*
 * Checks one crypto-basics vector case. The labeled hash, expansion and derivation helpers run on
 * the case's inputs under its cipher suite, and their outputs must match the expected bytes.
 * Signatures and ciphertexts are not compared byte for byte. Instead, both the given signature and
 * a freshly made one must verify, and a fresh encryption must decrypt back to the plaintext.
 */
#include "crypto/labeled.h"
#include "driver.h"

namespace mls::vectors {
namespace {

void run(const json& tc, Check& check) {
  // The driver skips cases whose cipher suite is not supported before this handler runs.
  const CipherSuite& cs = *default_suite(tc["cipher_suite"].get<uint16_t>());

  const json& rh = tc["ref_hash"];
  check.equal("ref_hash", hex(rh, "out"), ref_hash(cs, rh["label"].get<std::string>(), hex(rh, "value")));

  const json& ewl = tc["expand_with_label"];
  check.equal("expand_with_label", hex(ewl, "out"),
              expand_with_label(cs, hex(ewl, "secret"), ewl["label"].get<std::string>(), hex(ewl, "context"),
                                ewl["length"].get<size_t>()));

  const json& ds = tc["derive_secret"];
  check.equal("derive_secret", hex(ds, "out"),
              derive_secret(cs, hex(ds, "secret"), ds["label"].get<std::string>()));

  const json& dts = tc["derive_tree_secret"];
  check.equal("derive_tree_secret", hex(dts, "out"),
              derive_tree_secret(cs, hex(dts, "secret"), dts["label"].get<std::string>(),
                                 dts["generation"].get<uint32_t>(), dts["length"].get<size_t>()));

  const json& swl = tc["sign_with_label"];
  std::string slabel = swl["label"].get<std::string>();
  Bytes pub = hex(swl, "pub"), content = hex(swl, "content");
  // The vector's own signature must verify under the given public key.
  check.that("sign_with_label: given signature does not verify",
             verify_with_label(cs, pub, slabel, content, hex(swl, "signature")));
  check.that("sign_with_label: own signature does not verify",
             verify_with_label(cs, pub, slabel, content, sign_with_label(cs, hex(swl, "priv"), slabel, content)));
  // The private key must also derive the given public key.
  check.equal("signature public key", pub, cs.signature_public_key(hex(swl, "priv")));

  const json& e = tc["encrypt_with_label"];
  std::string elabel = e["label"].get<std::string>();
  Bytes priv = hex(e, "priv"), ctx = hex(e, "context"), pt = hex(e, "plaintext");
  // Decrypting the vector's KEM output and ciphertext tests against the vector's data; the round
  // trip below tests this engine's own encryption.
  check.equal("decrypt_with_label", pt,
              decrypt_with_label(cs, priv, elabel, ctx, hex(e, "kem_output"), hex(e, "ciphertext")));
  auto ct = encrypt_with_label(cs, hex(e, "pub"), elabel, ctx, pt);
  check.equal("encrypt_with_label round trip", pt,
              decrypt_with_label(cs, priv, elabel, ctx, ct.kem_output, ct.ciphertext));
}

}  // namespace
MLS_VECTOR_HANDLER("crypto-basics", run);
}  // namespace mls::vectors
