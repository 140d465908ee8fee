/*
 * Encodes and decodes proposals, proposal-or-reference entries and commits. A proposal is written
 * as its type number followed by the body of its alternative. Decode switches on the proposal_type
 * constants, so those constants and the variant order in Proposal must agree. A commit is a vector
 * of ProposalOrRef entries plus an optional UpdatePath.
 */
#include "messages/proposal.h"

#include "crypto/labeled.h"

namespace mls {

void Proposal::encode(Writer& w) const {
  // The type comes from the variant index, so Remove at index 2 is written as 3, equal to
  // proposal_type::remove.
  w.u16(type());
  std::visit(
      [&](const auto& p) {
        using T = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<T, Add>) {
          p.key_package.encode(w);
        } else if constexpr (std::is_same_v<T, Update>) {
          p.leaf_node.encode(w);
        } else if constexpr (std::is_same_v<T, Remove>) {
          w.u32(p.removed.value);
        } else if constexpr (std::is_same_v<T, PreSharedKey>) {
          p.psk.encode(w);
        } else if constexpr (std::is_same_v<T, ReInit>) {
          p.encode(w);
        } else if constexpr (std::is_same_v<T, ExternalInit>) {
          w.opaque(p.kem_output);
        } else {
          p.extensions.encode(w);
        }
      },
      content);
}

Bytes Proposal::encode() const {
  return encode_with([&](Writer& w) { encode(w); });
}

void ReInit::encode(Writer& w) const {
  w.opaque(group_id);
  w.u16(version);
  w.u16(cipher_suite);
  extensions.encode(w);
}

ReInit ReInit::decode(Reader& r) {
  ReInit ri;
  ri.group_id = r.opaque_bytes();
  ri.version = r.u16();
  ri.cipher_suite = r.u16();
  ri.extensions = ExtensionList::decode(r);
  return ri;
}

Proposal Proposal::decode(Reader& r) {
  Proposal p;
  switch (r.u16()) {
    case proposal_type::add: p.content = Add{KeyPackage::decode(r)}; break;
    case proposal_type::update: p.content = Update{LeafNode::decode(r)}; break;
    case proposal_type::remove: p.content = Remove{LeafIndex(r.u32())}; break;
    case proposal_type::psk: p.content = PreSharedKey{PreSharedKeyId::decode(r)}; break;
    case proposal_type::reinit: p.content = ReInit::decode(r); break;
    case proposal_type::external_init: p.content = ExternalInit{r.opaque_bytes()}; break;
    case proposal_type::group_context_extensions: p.content = GroupContextExtensions{ExtensionList::decode(r)}; break;
    default: fail(ErrorKind::decode, "unknown proposal type");
  }
  return p;
}

// The hash covers whatever encoded AuthenticatedContent the caller passes, not just the Proposal.
Bytes proposal_ref(const CipherSuite& suite, BytesView authenticated_content) {
  return ref_hash(suite, "MLS 1.0 Proposal Reference", authenticated_content);
}

void ProposalOrRef::encode(Writer& w) const {
  // Tag 1 is an inline proposal and tag 2 is a reference written as opaque bytes; decode rejects
  // any other tag.
  if (const auto* p = std::get_if<Proposal>(&content)) {
    w.u8(1);
    p->encode(w);
  } else {
    w.u8(2);
    w.opaque(std::get<Bytes>(content));
  }
}

ProposalOrRef ProposalOrRef::decode(Reader& r) {
  ProposalOrRef p;
  switch (r.u8()) {
    case 1: p.content = Proposal::decode(r); break;
    case 2: p.content = r.opaque_bytes(); break;
    default: fail(ErrorKind::decode, "invalid ProposalOrRef type");
  }
  return p;
}

void Commit::encode(Writer& w) const {
  w.vector(proposals, [](Writer& w, const ProposalOrRef& p) { p.encode(w); });
  w.optional(path, [](Writer& w, const UpdatePath& p) { p.encode(w); });
}

Bytes Commit::encode() const {
  return encode_with([&](Writer& w) { encode(w); });
}

Commit Commit::decode(Reader& r) {
  Commit c;
  r.vector([&](Reader& in) { c.proposals.push_back(ProposalOrRef::decode(in)); });
  // An absent path decodes to an empty optional.
  c.path = r.optional<UpdatePath>([](Reader& in) { return UpdatePath::decode(in); });
  return c;
}

}  // namespace mls
