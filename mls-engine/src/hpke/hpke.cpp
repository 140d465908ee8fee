/*
 * Implements HPKE base mode for a cipher suite. On the sender side, `setup_base_s` (or its variant
 * that takes a fixed ephemeral key) runs a DH against the recipient key and turns the result into
 * a KEM shared secret with labeled extract and expand. That secret then goes through the key
 * schedule to build a Context. `setup_base_r` repeats the DH from the recipient side and builds
 * the same kem_context, so both ends derive the same key, base nonce and exporter secret. A
 * Context advances its sequence counter on each successful seal or open, which gives every message
 * its own nonce.
 */
#include "hpke/hpke.h"

namespace mls::hpke {
namespace {

// Mode byte that starts ks_context; only base mode is built here, so the PSK inputs stay empty.
constexpr uint8_t kModeBase = 0;

// Appends v big-endian, so 0x0020 becomes the bytes 0x00, 0x20.
void put_u16(Bytes& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}

// KEM steps are domain-separated by "KEM" plus the KEM id, while the key schedule and exporter use
// "HPKE" plus all three ids.
Bytes kem_suite_id(const CipherSuite& s) {
  Bytes id = to_bytes("KEM");
  put_u16(id, s.hpke_kem_id());
  return id;
}

Bytes hpke_suite_id(const CipherSuite& s) {
  Bytes id = to_bytes("HPKE");
  put_u16(id, s.hpke_kem_id());
  put_u16(id, s.hpke_kdf_id());
  put_u16(id, s.hpke_aead_id());
  return id;
}

// Extract runs over "HPKE-v1" || suite_id || label || ikm with the given salt. The joined input is
// wiped afterwards because ikm can be a DH output or key seed.
Bytes labeled_extract(const CipherSuite& s, BytesView suite_id, BytesView salt, std::string_view label,
                      BytesView ikm) {
  Bytes input = to_bytes("HPKE-v1");
  input.insert(input.end(), suite_id.begin(), suite_id.end());
  input.insert(input.end(), label.begin(), label.end());
  input.insert(input.end(), ikm.begin(), ikm.end());
  Bytes out = s.kdf_extract(salt, input);
  secure_zero(input);
  return out;
}

Bytes labeled_expand(const CipherSuite& s, BytesView suite_id, BytesView prk, std::string_view label,
                     BytesView info, size_t length) {
  Bytes input;
  // The requested length leads the info as two big-endian bytes, so a 32-byte expand starts with
  // 0x00 0x20. The same length is also passed to kdf_expand.
  put_u16(input, static_cast<uint16_t>(length));
  Bytes v1 = to_bytes("HPKE-v1");
  input.insert(input.end(), v1.begin(), v1.end());
  input.insert(input.end(), suite_id.begin(), suite_id.end());
  input.insert(input.end(), label.begin(), label.end());
  input.insert(input.end(), info.begin(), info.end());
  return s.kdf_expand(prk, input, length);
}

// The DH output is extracted with an empty salt under "eae_prk", then expanded with kem_context to
// kem_secret_size bytes. Both sides must build kem_context identically, or their secrets differ.
Bytes extract_and_expand(const CipherSuite& s, BytesView dh, BytesView kem_context) {
  Bytes sid = kem_suite_id(s);
  Bytes eae_prk = labeled_extract(s, sid, {}, "eae_prk", dh);
  Bytes ss = labeled_expand(s, sid, eae_prk, "shared_secret", kem_context, s.kem_secret_size());
  secure_zero(eae_prk);
  return ss;
}

Context key_schedule(const CipherSuite& s, BytesView shared_secret, BytesView info) {
  Bytes sid = hpke_suite_id(s);
  // With no PSK this is the extract of an empty id, but it still takes part in ks_context.
  Bytes psk_id_hash = labeled_extract(s, sid, {}, "psk_id_hash", {});
  Bytes info_hash = labeled_extract(s, sid, {}, "info_hash", info);
  // ks_context is mode || psk_id_hash || info_hash; with a 32-byte hash that is 1 + 32 + 32 = 65
  // bytes.
  Bytes ks_context{kModeBase};
  ks_context.insert(ks_context.end(), psk_id_hash.begin(), psk_id_hash.end());
  ks_context.insert(ks_context.end(), info_hash.begin(), info_hash.end());
  // The shared secret serves as the salt, with empty IKM.
  Bytes secret = labeled_extract(s, sid, shared_secret, "secret", {});
  Bytes key = labeled_expand(s, sid, secret, "key", ks_context, s.aead_key_size());
  Bytes nonce = labeled_expand(s, sid, secret, "base_nonce", ks_context, s.aead_nonce_size());
  Bytes exporter = labeled_expand(s, sid, secret, "exp", ks_context, s.hash_size());
  secure_zero(secret);
  return Context(s, std::move(key), std::move(nonce), std::move(exporter));
}

// enc is the ephemeral public key, returned for the recipient. The DH output and KEM secret are
// wiped as soon as each has been consumed.
SenderSetup encap_with(const CipherSuite& s, BytesView pk_r, BytesView info, BytesView sk_e, BytesView pk_e) {
  Bytes enc(pk_e.begin(), pk_e.end());
  Bytes dh = s.dh(sk_e, enc, pk_r);
  // Order is enc then pk_r, the same order `setup_base_r` uses.
  Bytes kem_context = concat(enc, pk_r);
  Bytes shared = extract_and_expand(s, dh, kem_context);
  secure_zero(dh);
  Context ctx = key_schedule(s, shared, info);
  secure_zero(shared);
  return SenderSetup{std::move(enc), std::move(ctx)};
}

}  // namespace

Context::Context(const CipherSuite& suite, Bytes key, Bytes base_nonce, Bytes exporter_secret)
    : suite_(&suite), key_(std::move(key)), base_nonce_(std::move(base_nonce)),
      exporter_secret_(std::move(exporter_secret)) {}

Context::~Context() {
  secure_zero(key_);
  secure_zero(exporter_secret_);
}

// XORs the 64-bit sequence number big-endian into the last 8 bytes of the base nonce. Seq 0 leaves
// the nonce unchanged, and seq 0x0102 XORs 0x02 into the last byte and 0x01 into the one before. A
// base nonce shorter than 8 bytes takes only as many bytes as it has.
Bytes Context::nonce() const {
  Bytes n = base_nonce_;
  for (size_t i = 0; i < 8 && i < n.size(); ++i) n[n.size() - 1 - i] ^= static_cast<uint8_t>(seq_ >> (8 * i));
  return n;
}

Bytes Context::seal(BytesView aad, BytesView plaintext) {
  // Stops at UINT64_MAX so the increment below can never wrap to 0 and repeat a nonce.
  if (seq_ == UINT64_MAX) fail(ErrorKind::crypto, "HPKE message limit reached");
  Bytes ct = suite_->aead_seal(key_, nonce(), aad, plaintext);
  // Incremented after sealing, so the first message uses seq 0.
  ++seq_;
  return ct;
}

std::optional<Bytes> Context::open(BytesView aad, BytesView ciphertext) {
  if (seq_ == UINT64_MAX) fail(ErrorKind::crypto, "HPKE message limit reached");
  auto pt = suite_->aead_open(key_, nonce(), aad, ciphertext);
  // A failed open consumes no sequence number, so a corrupted message does not put the receiver
  // out of step with the sender.
  if (pt) ++seq_;
  return pt;
}

// Depends only on the exporter secret, context and length, not on seq_, so it can be called any
// number of times between seals and opens.
Bytes Context::export_secret(BytesView exporter_context, size_t length) const {
  return labeled_expand(*suite_, hpke_suite_id(*suite_), exporter_secret_, "sec", exporter_context, length);
}

// Deterministic: the same ikm always yields the same private key of kem_private_size bytes and its
// derived public key.
KeyPair derive_key_pair(const CipherSuite& s, BytesView ikm) {
  Bytes sid = kem_suite_id(s);
  Bytes dkp_prk = labeled_extract(s, sid, {}, "dkp_prk", ikm);
  KeyPair kp;
  kp.priv = labeled_expand(s, sid, dkp_prk, "sk", {}, s.kem_private_size());
  kp.pub = s.kem_public_key(kp.priv);
  secure_zero(dkp_prk);
  return kp;
}

// Uses a fresh ephemeral pair on every call and wipes its private half once encapsulation is done.
SenderSetup setup_base_s(const CipherSuite& s, BytesView pk_r, BytesView info) {
  KeyPair eph = s.kem_generate();
  SenderSetup out = encap_with(s, pk_r, info, eph.priv, eph.pub);
  secure_zero(eph.priv);
  return out;
}

// The caller keeps ownership of sk_e; it is not wiped here.
SenderSetup setup_base_s_with_ephemeral(const CipherSuite& s, BytesView pk_r, BytesView info, BytesView sk_e) {
  return encap_with(s, pk_r, info, sk_e, s.kem_public_key(sk_e));
}

Context setup_base_r(const CipherSuite& s, BytesView enc, BytesView sk_r, BytesView info, BytesView known_pk_r) {
  // An empty known_pk_r means deriving the key from sk_r. A non-empty one is used unchecked, and
  // if it is not sk_r's public key, kem_context differs from the sender's and every open fails.
  const Bytes pk_r = known_pk_r.empty() ? s.kem_public_key(sk_r) : Bytes(known_pk_r.begin(), known_pk_r.end());
  Bytes dh = s.dh(sk_r, pk_r, enc);
  Bytes kem_context = concat(enc, pk_r);
  Bytes shared = extract_and_expand(s, dh, kem_context);
  secure_zero(dh);
  Context ctx = key_schedule(s, shared, info);
  secure_zero(shared);
  return ctx;
}

Ciphertext seal_base(const CipherSuite& s, BytesView pk_r, BytesView info, BytesView aad, BytesView plaintext) {
  SenderSetup setup = setup_base_s(s, pk_r, info);
  Ciphertext out;
  // Exactly one seal, at seq 0; the context is dropped afterwards.
  out.ciphertext = setup.context.seal(aad, plaintext);
  out.kem_output = std::move(setup.enc);
  return out;
}

std::optional<Bytes> open_base(const CipherSuite& s, BytesView enc, BytesView sk_r, BytesView info, BytesView aad,
                               BytesView ciphertext, BytesView pk_r) {
  Context ctx = setup_base_r(s, enc, sk_r, info, pk_r);
  // Returns nullopt when authentication fails.
  return ctx.open(aad, ciphertext);
}

}  // namespace mls::hpke
