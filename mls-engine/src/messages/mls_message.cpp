/*
 * Writes and reads the top-level message as version, wire format, then body. The wire format
 * number is the body variant's index plus one. The case numbers in decode must therefore follow
 * the order of MlsMessage's variant alternatives. Any version other than mls10 fails before the
 * body is read.
 */
#include "messages/mls_message.h"

namespace mls {

void MlsMessage::encode(Writer& w) const {
  w.u16(version);
  w.u16(static_cast<uint16_t>(wire_format()));
  std::visit([&](const auto& m) { m.encode(w); }, body);
}

Bytes MlsMessage::encode() const {
  return encode_with([&](Writer& w) { encode(w); });
}

MlsMessage MlsMessage::decode(Reader& r) {
  MlsMessage m;
  m.version = r.u16();
  if (m.version != kProtocolVersionMls10) fail(ErrorKind::decode, "unsupported protocol version");
  switch (r.u16()) {
    case 1: m.body = PublicMessage::decode(r); break;
    case 2: m.body = PrivateMessage::decode(r); break;
    case 3: m.body = Welcome::decode(r); break;
    case 4: m.body = GroupInfo::decode(r); break;
    case 5: m.body = KeyPackage::decode(r); break;
    default: fail(ErrorKind::decode, "unknown wire format");
  }
  return m;
}

}  // namespace mls
