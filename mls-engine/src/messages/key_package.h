// KeyPackage (RFC 9420 section 10): a client's signed offer to be added to groups.
#pragma once

#include "crypto/random.h"
#include "tree/leaf_node.h"

namespace mls {

struct KeyPackage {
  uint16_t version = 1;  // mls10
  uint16_t cipher_suite = 0;
  Bytes init_key;  // HPKEPublicKey
  LeafNode leaf_node;
  ExtensionList extensions;
  Bytes signature;

  void encode(Writer& w) const;
  Bytes encode() const;
  static KeyPackage decode(Reader& r);

  Bytes to_be_signed() const;
  void sign(const CipherSuite& suite, BytesView signature_priv);
  bool verify_signature(const CipherSuite& suite) const;
  // KeyPackageRef: RefHash("MLS 1.0 KeyPackage Reference", encoded KeyPackage).
  Bytes ref(const CipherSuite& suite) const;

  bool operator==(const KeyPackage&) const = default;

 private:
  void encode_content(Writer& w) const;
};

// A fresh key package with the private keys that go with it.
struct KeyPackageBundle {
  KeyPackage key_package;
  Bytes init_priv;
  Bytes encryption_priv;
  ~KeyPackageBundle();
};

struct KeyPackageParams {
  Credential credential;
  Bytes signature_priv;
  Bytes signature_pub;
  Lifetime lifetime;
  Capabilities capabilities = Capabilities::defaults();
  ExtensionList leaf_extensions;
  ExtensionList extensions;
};

KeyPackageBundle create_key_package(const CipherSuite& suite, const KeyPackageParams& params);

// The checks of section 10.1 for a key package offered to a group.
struct KeyPackageCheck {
  uint16_t version = 1;
  uint16_t cipher_suite = 0;
  const Clock* clock = nullptr;  // lifetime checked when set
  uint64_t max_lifetime = 0;
  const RequiredCapabilities* required = nullptr;
  std::span<const uint16_t> group_extensions;
  bool signatures_verified = false;  // the caller already verified both signatures of this key package
};

// Throws Error(protocol) for the first rule broken.
void validate_key_package(const CipherSuite& suite, const KeyPackage& kp, const KeyPackageCheck& check);

}  // namespace mls
