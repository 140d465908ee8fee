// GroupContext (RFC 9420 section 8.1).
#pragma once

#include "codec/codec.h"
#include "tree/leaf_node.h"

namespace mls {

inline constexpr uint16_t kProtocolVersionMls10 = 1;

struct GroupContext {
  // A default-constructed context carries version 1, the only version decode accepts.
  uint16_t version = kProtocolVersionMls10;
  uint16_t cipher_suite = 0;
  Bytes group_id;
  uint64_t epoch = 0;
  Bytes tree_hash;
  Bytes confirmed_transcript_hash;
  ExtensionList extensions;

  void encode(Writer& w) const;
  static GroupContext decode(Reader& r);
  // Produces the same bytes as encode(Writer&). It suits derivations that take the group context
  // as bytes, such as the joiner and epoch secrets.
  Bytes encoded() const { return encode_with([&](Writer& w) { encode(w); }); }
  bool operator==(const GroupContext&) const = default;
};

}  // namespace mls
