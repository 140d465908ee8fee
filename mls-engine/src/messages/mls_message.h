// MLSMessage (RFC 9420 section 6), the top-level wire object.
#pragma once

#include "framing/framing.h"
#include "messages/key_package.h"
#include "messages/welcome.h"

namespace mls {

struct MlsMessage {
  uint16_t version = kProtocolVersionMls10;
  std::variant<PublicMessage, PrivateMessage, Welcome, GroupInfo, KeyPackage> body;

  WireFormat wire_format() const { return static_cast<WireFormat>(body.index() + 1); }
  template <typename T>
  const T* get() const {
    return std::get_if<T>(&body);
  }

  void encode(Writer& w) const;
  Bytes encode() const;
  static MlsMessage decode(Reader& r);
  // Decodes a complete buffer (no trailing bytes).
  static MlsMessage parse(BytesView data) { return decode_all(data, decode); }
};

}  // namespace mls
