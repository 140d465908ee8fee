/*
 * Writes the group context's fields in a fixed order and reads them back in the same order.
 * Decoding rejects any protocol version other than MLS 1.0.
 */
#include "schedule/group_context.h"

namespace mls {

void GroupContext::encode(Writer& w) const {
  w.u16(version);
  w.u16(cipher_suite);
  w.opaque(group_id);
  w.u64(epoch);
  w.opaque(tree_hash);
  w.opaque(confirmed_transcript_hash);
  extensions.encode(w);
}

GroupContext GroupContext::decode(Reader& r) {
  GroupContext gc;
  gc.version = r.u16();
  // The version is checked before any other field is read, so input in an unknown format fails
  // before its remaining fields are parsed.
  if (gc.version != kProtocolVersionMls10) fail(ErrorKind::decode, "unsupported protocol version");
  gc.cipher_suite = r.u16();
  gc.group_id = r.opaque_bytes();
  gc.epoch = r.u64();
  gc.tree_hash = r.opaque_bytes();
  gc.confirmed_transcript_hash = r.opaque_bytes();
  gc.extensions = ExtensionList::decode(r);
  return gc;
}

}  // namespace mls
