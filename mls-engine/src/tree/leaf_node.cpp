/*
 * Encodes, decodes and checks leaf nodes and their parts: credentials, capability lists, extension
 * lists and required capabilities. Encoders and decoders walk the fields in the same order, and
 * the credential type or the leaf node source selects the variant fields. A leaf's signature
 * covers its content and, for sources other than key_package, also the group id and leaf index.
 * validate_leaf_node applies its checks in sequence and throws on the first one that fails.
 */
#include "tree/leaf_node.h"

#include <algorithm>

#include "crypto/labeled.h"

namespace mls {
namespace {

void write_u16s(Writer& w, const std::vector<uint16_t>& v) {
  w.vector(v, [](Writer& w, uint16_t x) { w.u16(x); });
}

std::vector<uint16_t> read_u16s(Reader& r) {
  std::vector<uint16_t> out;
  r.vector([&](Reader& r) { out.push_back(r.u16()); });
  return out;
}

bool contains(const std::vector<uint16_t>& v, uint16_t x) { return std::find(v.begin(), v.end(), x) != v.end(); }

}  // namespace

// Extension types 1 to 5 and proposal types 1 to 7 count as supported by every leaf without being
// listed in its capabilities.
bool is_default_extension_type(uint16_t type) { return type >= 1 && type <= 5; }
bool is_default_proposal_type(uint16_t type) { return type >= 1 && type <= 7; }

void Credential::encode(Writer& w) const {
  w.u16(type);
  switch (type) {
    case credential_type::basic:
      w.opaque(identity);
      break;
    case credential_type::x509:
      w.vector(certificates, [](Writer& w, const Bytes& c) { w.opaque(c); });
      break;
    // Only basic and x509 credentials can be encoded or decoded; any other type throws in both
    // directions.
    default:
      fail(ErrorKind::invalid_arg, "unsupported credential type");
  }
}

Credential Credential::decode(Reader& r) {
  Credential c;
  c.type = r.u16();
  switch (c.type) {
    case credential_type::basic:
      c.identity = r.opaque_bytes();
      break;
    case credential_type::x509:
      r.vector([&](Reader& r) { c.certificates.push_back(r.opaque_bytes()); });
      break;
    default:
      fail(ErrorKind::decode, "unknown credential type");
  }
  return c;
}

// Lists only protocol version 1, a single cipher suite and basic credentials. Extensions and
// proposals stay empty and rely on the default types.
Capabilities Capabilities::defaults() {
  Capabilities c;
  c.versions = {1};  // mls10
  c.cipher_suites = {kSuiteX25519Aes128Sha256Ed25519};
  c.credentials = {credential_type::basic};
  return c;
}

bool Capabilities::supports_extension(uint16_t type) const {
  return is_default_extension_type(type) || contains(extensions, type);
}
bool Capabilities::supports_proposal(uint16_t type) const {
  return is_default_proposal_type(type) || contains(proposals, type);
}
// Credentials have no default set, so a type counts as supported only when it is listed.
bool Capabilities::supports_credential(uint16_t type) const { return contains(credentials, type); }

void Capabilities::encode(Writer& w) const {
  write_u16s(w, versions);
  write_u16s(w, cipher_suites);
  write_u16s(w, extensions);
  write_u16s(w, proposals);
  write_u16s(w, credentials);
}

Capabilities Capabilities::decode(Reader& r) {
  Capabilities c;
  c.versions = read_u16s(r);
  c.cipher_suites = read_u16s(r);
  c.extensions = read_u16s(r);
  c.proposals = read_u16s(r);
  c.credentials = read_u16s(r);
  return c;
}

// Rejects duplicate types with a pairwise scan. set() keeps this rule by replacing an existing
// entry instead of appending a second one.
ExtensionList::ExtensionList(std::vector<Extension> items) : items_(std::move(items)) {
  for (size_t i = 0; i < items_.size(); ++i)
    for (size_t j = 0; j < i; ++j)
      require(items_[i].type != items_[j].type, ErrorKind::invalid_arg, "duplicate extension type");
}

const Extension* ExtensionList::find(uint16_t type) const {
  for (const auto& e : items_)
    if (e.type == type) return &e;
  return nullptr;
}

void ExtensionList::set(uint16_t type, Bytes data) {
  for (auto& e : items_) {
    if (e.type == type) {
      e.data = std::move(data);
      return;
    }
  }
  items_.push_back(Extension{type, std::move(data)});
}

void ExtensionList::remove(uint16_t type) {
  std::erase_if(items_, [&](const Extension& e) { return e.type == type; });
}

void ExtensionList::encode(Writer& w) const {
  w.vector(items_, [](Writer& w, const Extension& e) {
    w.u16(e.type);
    w.opaque(e.data);
  });
}

ExtensionList ExtensionList::decode(Reader& r) {
  ExtensionList list;
  r.vector([&](Reader& r) {
    Extension e;
    e.type = r.u16();
    e.data = r.opaque_bytes();
    // Applies the constructor's no-duplicates rule but reports it as a decode error.
    if (list.has(e.type)) fail(ErrorKind::decode, "duplicate extension type");
    list.items_.push_back(std::move(e));
  });
  return list;
}

// All three lists must be covered. Empty lists pass, so a default RequiredCapabilities accepts any
// leaf.
bool RequiredCapabilities::satisfied_by(const Capabilities& caps) const {
  return std::all_of(extensions.begin(), extensions.end(), [&](uint16_t t) { return caps.supports_extension(t); }) &&
         std::all_of(proposals.begin(), proposals.end(), [&](uint16_t t) { return caps.supports_proposal(t); }) &&
         std::all_of(credentials.begin(), credentials.end(), [&](uint16_t t) { return caps.supports_credential(t); });
}

void RequiredCapabilities::encode(Writer& w) const {
  write_u16s(w, extensions);
  write_u16s(w, proposals);
  write_u16s(w, credentials);
}

RequiredCapabilities RequiredCapabilities::decode(Reader& r) {
  RequiredCapabilities rc;
  rc.extensions = read_u16s(r);
  rc.proposals = read_u16s(r);
  rc.credentials = read_u16s(r);
  return rc;
}

void LeafNode::encode_content(Writer& w) const {
  w.opaque(encryption_key);
  w.opaque(signature_key);
  credential.encode(w);
  capabilities.encode(w);
  // decode maps bytes 1, 2 and 3 to key_package, update and commit. The tail after the byte is a
  // lifetime for key_package, nothing for update, and parent_hash for commit.
  w.u8(static_cast<uint8_t>(source));
  switch (source) {
    case LeafNodeSource::key_package:
      w.u64(lifetime.not_before);
      w.u64(lifetime.not_after);
      break;
    case LeafNodeSource::update:
      break;
    case LeafNodeSource::commit:
      w.opaque(parent_hash);
      break;
  }
  extensions.encode(w);
}

void LeafNode::encode(Writer& w) const {
  encode_content(w);
  w.opaque(signature);
}

Bytes LeafNode::encode() const {
  Writer w(256);
  encode(w);
  return w.take();
}

LeafNode LeafNode::decode(Reader& r) {
  LeafNode n;
  n.encryption_key = r.opaque_bytes();
  n.signature_key = r.opaque_bytes();
  n.credential = Credential::decode(r);
  n.capabilities = Capabilities::decode(r);
  uint8_t source = r.u8();
  switch (source) {
    case 1:
      n.source = LeafNodeSource::key_package;
      n.lifetime.not_before = r.u64();
      n.lifetime.not_after = r.u64();
      break;
    case 2:
      n.source = LeafNodeSource::update;
      break;
    case 3:
      n.source = LeafNodeSource::commit;
      n.parent_hash = r.opaque_bytes();
      break;
    default:
      fail(ErrorKind::decode, "invalid leaf node source");
  }
  n.extensions = ExtensionList::decode(r);
  n.signature = r.opaque_bytes();
  return n;
}

// Key-package leaves sign only their content. Update and commit leaves also bind group_id and
// index, so their signature fails in another group or at another position.
Bytes LeafNode::to_be_signed(BytesView group_id, LeafIndex index) const {
  Writer w(256);
  encode_content(w);
  if (source != LeafNodeSource::key_package) {
    w.opaque(group_id);
    w.u32(index.value);
  }
  return w.take();
}

void LeafNode::sign(const CipherSuite& suite, BytesView signature_priv, BytesView group_id, LeafIndex index) {
  // Signing and verification use the same label and to_be_signed bytes, so both must be given the
  // same group_id and index.
  signature = sign_with_label(suite, signature_priv, "LeafNodeTBS", to_be_signed(group_id, index));
}

bool LeafNode::verify_signature(const CipherSuite& suite, BytesView group_id, LeafIndex index) const {
  return verify_with_label(suite, signature_key, "LeafNodeTBS", to_be_signed(group_id, index), signature);
}

void validate_leaf_node(const CipherSuite& suite, const LeafNode& leaf, const LeafNodeCheck& check) {
  require(leaf.encryption_key.size() == suite.kem_public_size(), ErrorKind::protocol,
          "leaf node encryption key has the wrong size");
  require(!leaf.signature_key.empty(), ErrorKind::protocol, "leaf node has no signature key");
  if (check.expected_source)
    require(leaf.source == *check.expected_source, ErrorKind::protocol, "leaf node source not allowed here");
  // When signature_verified is set, the signature check is skipped and the check struct's group_id
  // and index are not used.
  require(check.signature_verified || leaf.verify_signature(suite, check.group_id, check.index), ErrorKind::protocol,
          "leaf node signature is invalid");
  if (leaf.source == LeafNodeSource::key_package) {
    // Lifetime checks apply only to key_package leaves. A null clock skips the expiry check, and a
    // max_lifetime of 0 means no limit on length.
    if (check.clock != nullptr)
      require(leaf.lifetime.contains(check.clock->now()), ErrorKind::protocol, "leaf node lifetime has expired");
    if (check.max_lifetime != 0)
      require(leaf.lifetime.not_after >= leaf.lifetime.not_before &&
                  leaf.lifetime.not_after - leaf.lifetime.not_before <= check.max_lifetime,
              ErrorKind::protocol, "leaf node lifetime is too long");
  }
  // Each extension on the leaf must appear in the leaf's own capabilities, though default types 1
  // to 5 always pass.
  for (const auto& e : leaf.extensions.items())
    require(leaf.capabilities.supports_extension(e.type), ErrorKind::protocol,
            "leaf node extension missing from its capabilities");
  require(leaf.capabilities.supports_credential(leaf.credential.type), ErrorKind::protocol,
          "leaf node credential type missing from its capabilities");
  if (check.required != nullptr)
    require(check.required->satisfied_by(leaf.capabilities), ErrorKind::protocol,
            "leaf node lacks a required capability");
  // Every type in group_extensions must be supported by this leaf, and the default types pass
  // automatically.
  for (uint16_t t : check.group_extensions)
    require(leaf.capabilities.supports_extension(t), ErrorKind::protocol,
            "leaf node does not support a group context extension");
}

}  // namespace mls
