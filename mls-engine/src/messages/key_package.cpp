/*
 * Encodes, decodes, signs and checks KeyPackages. The signed bytes are everything except the
 * signature, written by encode_content, and both signing and verification use them under
 * "KeyPackageTBS" with the leaf's signature key. `create_key_package` makes separate init and
 * encryption key pairs and signs the leaf before the package. `validate_key_package` checks the
 * package-level rules and passes leaf rules to `validate_leaf_node`.
 */
#include "messages/key_package.h"

#include "crypto/labeled.h"

namespace mls {

// Field order must match decode. Changing it changes to_be_signed and so invalidates existing
// signatures.
void KeyPackage::encode_content(Writer& w) const {
  w.u16(version);
  w.u16(cipher_suite);
  w.opaque(init_key);
  leaf_node.encode(w);
  extensions.encode(w);
}

void KeyPackage::encode(Writer& w) const {
  encode_content(w);
  w.opaque(signature);
}

Bytes KeyPackage::encode() const {
  Writer w(512);
  encode(w);
  return w.take();
}

KeyPackage KeyPackage::decode(Reader& r) {
  KeyPackage kp;
  kp.version = r.u16();
  kp.cipher_suite = r.u16();
  kp.init_key = r.opaque_bytes();
  kp.leaf_node = LeafNode::decode(r);
  kp.extensions = ExtensionList::decode(r);
  kp.signature = r.opaque_bytes();
  return kp;
}

Bytes KeyPackage::to_be_signed() const {
  Writer w(512);
  encode_content(w);
  return w.take();
}

void KeyPackage::sign(const CipherSuite& suite, BytesView signature_priv) {
  signature = sign_with_label(suite, signature_priv, "KeyPackageTBS", to_be_signed());
}

bool KeyPackage::verify_signature(const CipherSuite& suite) const {
  return verify_with_label(suite, leaf_node.signature_key, "KeyPackageTBS", to_be_signed(), signature);
}

// Hashes the full encoding, signature included, so re-signing the same content yields a different
// reference.
Bytes KeyPackage::ref(const CipherSuite& suite) const {
  return ref_hash(suite, "MLS 1.0 KeyPackage Reference", encode());
}

// Wipes both private keys when the bundle is destroyed.
KeyPackageBundle::~KeyPackageBundle() {
  secure_zero(init_priv);
  secure_zero(encryption_priv);
}

KeyPackageBundle create_key_package(const CipherSuite& suite, const KeyPackageParams& params) {
  KeyPair init = suite.kem_generate();
  KeyPair enc = suite.kem_generate();
  KeyPackageBundle b;
  LeafNode& leaf = b.key_package.leaf_node;
  leaf.encryption_key = std::move(enc.pub);
  leaf.signature_key = params.signature_pub;
  leaf.credential = params.credential;
  leaf.capabilities = params.capabilities;
  leaf.source = LeafNodeSource::key_package;
  leaf.lifetime = params.lifetime;
  leaf.extensions = params.leaf_extensions;
  // The leaf is signed first because the package's to-be-signed bytes contain the encoded leaf
  // with its signature.
  leaf.sign(suite, params.signature_priv, {}, LeafIndex(0));
  // The version keeps its default of 1.
  b.key_package.cipher_suite = suite.id();
  b.key_package.init_key = std::move(init.pub);
  b.key_package.extensions = params.extensions;
  b.key_package.sign(suite, params.signature_priv);
  b.init_priv = std::move(init.priv);
  b.encryption_priv = std::move(enc.priv);
  return b;
}

void validate_key_package(const CipherSuite& suite, const KeyPackage& kp, const KeyPackageCheck& check) {
  require(kp.version == check.version, ErrorKind::protocol, "key package protocol version differs from the group's");
  require(kp.cipher_suite == check.cipher_suite && kp.cipher_suite == suite.id(), ErrorKind::protocol,
          "key package cipher suite differs from the group's");
  // The init key is rejected unless its length equals the suite's KEM public key size.
  require(kp.init_key.size() == suite.kem_public_size(), ErrorKind::protocol, "key package init key has the wrong size");
  LeafNodeCheck lc;
  lc.expected_source = LeafNodeSource::key_package;
  lc.clock = check.clock;
  lc.max_lifetime = check.max_lifetime;
  lc.required = check.required;
  lc.group_extensions = check.group_extensions;
  // The same flag lets `validate_leaf_node` skip the leaf signature the caller already checked.
  lc.signature_verified = check.signatures_verified;
  // Unknown KeyPackage extensions are ignored (RFC 9420 section 10); only the leaf's own extensions
  // must be listed in its capabilities.
  validate_leaf_node(suite, kp.leaf_node, lc);
  // Short-circuits: the package signature is verified only when the caller has not done so.
  require(check.signatures_verified || kp.verify_signature(suite), ErrorKind::protocol,
          "key package signature is invalid");
  // The init key and the leaf encryption key must be distinct byte strings.
  require(kp.init_key != kp.leaf_node.encryption_key, ErrorKind::protocol,
          "key package init key equals its leaf encryption key");
}

}  // namespace mls
