// Proposals and Commit (RFC 9420 sections 12.1 and 12.4).
#pragma once

#include <variant>

#include "messages/key_package.h"
#include "schedule/psk.h"
#include "tree/leaf_node.h"
#include "tree/treekem.h"

namespace mls {

namespace proposal_type {
// Each value must equal the variant index plus one of its alternative in Proposal::content,
// because type() derives the number from the index.
inline constexpr uint16_t add = 1;
inline constexpr uint16_t update = 2;
inline constexpr uint16_t remove = 3;
inline constexpr uint16_t psk = 4;
inline constexpr uint16_t reinit = 5;
inline constexpr uint16_t external_init = 6;
inline constexpr uint16_t group_context_extensions = 7;
}  // namespace proposal_type

struct Add {
  KeyPackage key_package;
  bool operator==(const Add&) const = default;
};
struct Update {
  LeafNode leaf_node;
  bool operator==(const Update&) const = default;
};
struct Remove {
  // Leaf index of the member to remove, written on the wire as a bare u32.
  LeafIndex removed;
  bool operator==(const Remove&) const = default;
};
struct PreSharedKey {
  PreSharedKeyId psk;
  bool operator==(const PreSharedKey&) const = default;
};
// Has its own encode and decode because `Proposal::encode` hands the whole body to it.
struct ReInit {
  Bytes group_id;
  uint16_t version = 1;
  uint16_t cipher_suite = 0;
  ExtensionList extensions;
  void encode(Writer& w) const;
  static ReInit decode(Reader& r);
  bool operator==(const ReInit&) const = default;
};
struct ExternalInit {
  Bytes kem_output;
  bool operator==(const ExternalInit&) const = default;
};
struct GroupContextExtensions {
  ExtensionList extensions;
  bool operator==(const GroupContextExtensions&) const = default;
};

struct Proposal {
  // The order of alternatives fixes the wire type numbers. Inserting or reordering one changes
  // type() and breaks decoding against the proposal_type constants.
  std::variant<Add, Update, Remove, PreSharedKey, ReInit, ExternalInit, GroupContextExtensions> content;

  uint16_t type() const { return static_cast<uint16_t>(content.index() + 1); }
  template <typename T>
  const T* get() const {
    return std::get_if<T>(&content);
  }

  void encode(Writer& w) const;
  Bytes encode() const;
  // Proposals of unknown types cannot be delimited and fail to decode.
  static Proposal decode(Reader& r);
  bool operator==(const Proposal&) const = default;
};

// ProposalRef = RefHash("MLS 1.0 Proposal Reference", AuthenticatedContent)
Bytes proposal_ref(const CipherSuite& suite, BytesView authenticated_content);

struct ProposalOrRef {
  std::variant<Proposal, Bytes> content;  // Bytes: ProposalRef

  // True when content holds Bytes, a ProposalRef, rather than an inline Proposal.
  bool is_reference() const { return content.index() == 1; }
  void encode(Writer& w) const;
  static ProposalOrRef decode(Reader& r);
  bool operator==(const ProposalOrRef&) const = default;
};

struct Commit {
  std::vector<ProposalOrRef> proposals;
  // Empty when the commit carries no UpdatePath.
  std::optional<UpdatePath> path;

  void encode(Writer& w) const;
  Bytes encode() const;
  static Commit decode(Reader& r);
  bool operator==(const Commit&) const = default;
};

}  // namespace mls
