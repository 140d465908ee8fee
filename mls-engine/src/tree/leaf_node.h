// Leaf node contents (RFC 9420 sections 5.3, 7.2, 7.3): credentials, capabilities, lifetimes,
// extension lists and the signed LeafNode.
#pragma once

#include <optional>
#include <span>
#include <string_view>

#include "codec/codec.h"
#include "crypto/random.h"
#include "crypto/suite.h"
#include "tree/tree_math.h"

namespace mls {

namespace credential_type {
inline constexpr uint16_t basic = 1;
inline constexpr uint16_t x509 = 2;
}  // namespace credential_type

// Extension and proposal types that are implied by every client and never listed in capabilities.
bool is_default_extension_type(uint16_t type);
bool is_default_proposal_type(uint16_t type);

struct Credential {
  uint16_t type = credential_type::basic;
  Bytes identity;                   // basic
  std::vector<Bytes> certificates;  // x509, end-entity first

  static Credential basic(Bytes identity) { return Credential{credential_type::basic, std::move(identity), {}}; }

  void encode(Writer& w) const;
  static Credential decode(Reader& r);  // unknown credential types cannot be delimited: decode error
  bool operator==(const Credential&) const = default;
};

struct Capabilities {
  std::vector<uint16_t> versions;
  std::vector<uint16_t> cipher_suites;
  std::vector<uint16_t> extensions;
  std::vector<uint16_t> proposals;
  std::vector<uint16_t> credentials;

  // What this library implements for suite 1.
  static Capabilities defaults();

  bool supports_extension(uint16_t type) const;
  bool supports_proposal(uint16_t type) const;
  bool supports_credential(uint16_t type) const;

  void encode(Writer& w) const;
  static Capabilities decode(Reader& r);
  bool operator==(const Capabilities&) const = default;
};

struct Lifetime {
  uint64_t not_before = 0;
  uint64_t not_after = 0;

  bool contains(uint64_t t) const { return not_before <= t && t <= not_after; }
  bool operator==(const Lifetime&) const = default;
};

struct Extension {
  uint16_t type = 0;
  Bytes data;
  bool operator==(const Extension&) const = default;
};

// Extension<V>; at most one entry per type (checked on decode and on set).
class ExtensionList {
 public:
  ExtensionList() = default;
  explicit ExtensionList(std::vector<Extension> items);  // rejects duplicate types

  const std::vector<Extension>& items() const { return items_; }
  bool empty() const { return items_.empty(); }
  const Extension* find(uint16_t type) const;
  bool has(uint16_t type) const { return find(type) != nullptr; }
  void set(uint16_t type, Bytes data);  // replaces an entry of the same type
  void remove(uint16_t type);

  void encode(Writer& w) const;
  static ExtensionList decode(Reader& r);
  bool operator==(const ExtensionList&) const = default;

 private:
  std::vector<Extension> items_;
};

// The required_capabilities group context extension (RFC 9420 section 11.1).
struct RequiredCapabilities {
  std::vector<uint16_t> extensions;
  std::vector<uint16_t> proposals;
  std::vector<uint16_t> credentials;

  bool satisfied_by(const Capabilities& caps) const;
  void encode(Writer& w) const;
  static RequiredCapabilities decode(Reader& r);
  bool operator==(const RequiredCapabilities&) const = default;
};

enum class LeafNodeSource : uint8_t { key_package = 1, update = 2, commit = 3 };

struct LeafNode {
  Bytes encryption_key;  // HPKEPublicKey
  Bytes signature_key;   // SignaturePublicKey
  Credential credential;
  Capabilities capabilities;
  LeafNodeSource source = LeafNodeSource::key_package;
  Lifetime lifetime;  // key_package only
  Bytes parent_hash;  // commit only
  ExtensionList extensions;
  Bytes signature;

  void encode(Writer& w) const;
  Bytes encode() const;
  static LeafNode decode(Reader& r);

  // LeafNodeTBS; group_id and leaf index are only part of it for update and commit sources.
  Bytes to_be_signed(BytesView group_id, LeafIndex index) const;
  void sign(const CipherSuite& suite, BytesView signature_priv, BytesView group_id, LeafIndex index);
  bool verify_signature(const CipherSuite& suite, BytesView group_id, LeafIndex index) const;

  bool operator==(const LeafNode&) const = default;

 private:
  void encode_content(Writer& w) const;
};

// What a LeafNode must satisfy beyond its own consistency (RFC 9420 section 7.3).
struct LeafNodeCheck {
  std::optional<LeafNodeSource> expected_source;
  BytesView group_id;                    // signature context for update and commit leaves
  LeafIndex index;                       // ditto
  const Clock* clock = nullptr;          // lifetime checked when set (key_package leaves)
  uint64_t max_lifetime = 0;             // 0: no upper bound on not_after - not_before
  const RequiredCapabilities* required = nullptr;
  std::span<const uint16_t> group_extensions;  // group context extension types the leaf must support
  bool signature_verified = false;             // the caller already verified the signature
};

// Throws Error(protocol) naming the first rule the leaf breaks: key sizes, signature, source,
// lifetime, extensions listed in capabilities, credential type listed, required capabilities.
void validate_leaf_node(const CipherSuite& suite, const LeafNode& leaf, const LeafNodeCheck& check);

}  // namespace mls
