/*
 * Encodes and decodes the Welcome parts and encrypts and decrypts them. A committer seals the
 * encoded GroupInfo with a key and nonce derived from the welcome secret. For each new member it
 * then HPKE-encrypts GroupSecrets to that member's init key, passing the encrypted GroupInfo to
 * `encrypt_with_label` together with the label. A joiner finds its entry by key package reference,
 * then decrypts its GroupSecrets with its init private key and the same encrypted GroupInfo bytes.
 * The GroupInfo itself is opened with the welcome secret and must decode with no trailing bytes.
 */
#include "messages/welcome.h"

#include "crypto/labeled.h"
#include "schedule/key_schedule.h"

namespace mls {

void GroupInfo::encode(Writer& w) const {
  group_context.encode(w);
  extensions.encode(w);
  w.opaque(confirmation_tag);
  w.u32(signer);
  w.opaque(signature);
}

Bytes GroupInfo::encode() const {
  return encode_with([&](Writer& w) { encode(w); });
}

GroupInfo GroupInfo::decode(Reader& r) {
  GroupInfo g;
  g.group_context = GroupContext::decode(r);
  g.extensions = ExtensionList::decode(r);
  g.confirmation_tag = r.opaque_bytes();
  g.signer = r.u32();
  g.signature = r.opaque_bytes();
  return g;
}

// Same fields and order as encode, minus the signature; any change to one must be made in the
// other.
Bytes GroupInfo::to_be_signed() const {
  Writer w;
  group_context.encode(w);
  extensions.encode(w);
  w.opaque(confirmation_tag);
  w.u32(signer);
  return w.take();
}

void GroupInfo::sign(const CipherSuite& suite, BytesView signature_priv) {
  signature = sign_with_label(suite, signature_priv, "GroupInfoTBS", to_be_signed());
}

// The caller must supply the key of the member at index signer.
bool GroupInfo::verify(const CipherSuite& suite, BytesView signature_pub) const {
  return verify_with_label(suite, signature_pub, "GroupInfoTBS", to_be_signed(), signature);
}

void GroupSecrets::encode(Writer& w) const {
  w.opaque(joiner_secret);
  // The path secret is optional and is written only when present.
  w.optional(path_secret, [](Writer& w, const Bytes& s) { w.opaque(s); });
  w.vector(psks, [](Writer& w, const PreSharedKeyId& p) { p.encode(w); });
}

GroupSecrets GroupSecrets::decode(Reader& r) {
  GroupSecrets g;
  g.joiner_secret = r.opaque_bytes();
  g.path_secret = r.optional<Bytes>([](Reader& in) { return in.opaque_bytes(); });
  r.vector([&](Reader& in) { g.psks.push_back(PreSharedKeyId::decode(in)); });
  return g;
}

void EncryptedGroupSecrets::encode(Writer& w) const {
  w.opaque(new_member);
  encrypted_group_secrets.encode(w);
}

EncryptedGroupSecrets EncryptedGroupSecrets::decode(Reader& r) {
  EncryptedGroupSecrets e;
  e.new_member = r.opaque_bytes();
  e.encrypted_group_secrets = hpke::Ciphertext::decode(r);
  return e;
}

void Welcome::encode(Writer& w) const {
  w.u16(cipher_suite);
  w.vector(secrets, [](Writer& w, const EncryptedGroupSecrets& s) { s.encode(w); });
  w.opaque(encrypted_group_info);
}

Bytes Welcome::encode() const {
  return encode_with([&](Writer& w) { encode(w); });
}

Welcome Welcome::decode(Reader& r) {
  Welcome wl;
  wl.cipher_suite = r.u16();
  r.vector([&](Reader& in) { wl.secrets.push_back(EncryptedGroupSecrets::decode(in)); });
  wl.encrypted_group_info = r.opaque_bytes();
  return wl;
}

// A linear scan that returns the first entry whose new_member equals ref, or nullptr if none does.
const EncryptedGroupSecrets* Welcome::find(BytesView ref) const {
  for (const auto& s : secrets)
    if (equal(s.new_member, ref)) return &s;
  return nullptr;
}

Bytes encrypt_group_info(const CipherSuite& suite, BytesView welcome_secret, const GroupInfo& info) {
  AeadKey k = welcome_key_and_nonce(suite, welcome_secret);
  // The AAD is empty. The key is wiped after sealing.
  Bytes out = suite.aead_seal(k.key, k.nonce, {}, info.encode());
  secure_zero(k.key);
  return out;
}

GroupInfo decrypt_group_info(const CipherSuite& suite, BytesView welcome_secret, BytesView encrypted_group_info) {
  AeadKey k = welcome_key_and_nonce(suite, welcome_secret);
  auto pt = suite.aead_open(k.key, k.nonce, {}, encrypted_group_info);
  secure_zero(k.key);
  // An authentication failure becomes a protocol error, and a decrypted buffer with trailing bytes
  // fails to decode.
  if (!pt) fail(ErrorKind::protocol, "cannot decrypt the Welcome's GroupInfo");
  return decode_all(*pt, GroupInfo::decode);
}

EncryptedGroupSecrets encrypt_group_secrets(const CipherSuite& suite, BytesView key_package_ref, BytesView init_key,
                                            BytesView encrypted_group_info, const GroupSecrets& secrets) {
  // The plaintext holds the joiner secret, so it is wiped once encrypted.
  Bytes plain = encode_with([&](Writer& w) { secrets.encode(w); });
  EncryptedGroupSecrets e;
  e.new_member = Bytes(key_package_ref.begin(), key_package_ref.end());
  e.encrypted_group_secrets = encrypt_with_label(suite, init_key, "Welcome", encrypted_group_info, plain);
  secure_zero(plain);
  return e;
}

GroupSecrets decrypt_group_secrets(const CipherSuite& suite, BytesView init_priv, const EncryptedGroupSecrets& egs,
                                   BytesView encrypted_group_info, BytesView init_key) {
  // The kem_output and ciphertext come from the entry's HPKE ciphertext, and the encrypted
  // GroupInfo must be the same bytes the sender used.
  Bytes plain = decrypt_with_label(suite, init_priv, "Welcome", encrypted_group_info,
                                   egs.encrypted_group_secrets.kem_output, egs.encrypted_group_secrets.ciphertext, init_key);
  GroupSecrets g = decode_all(plain, GroupSecrets::decode);
  secure_zero(plain);
  return g;
}

}  // namespace mls
