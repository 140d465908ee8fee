// Base64 with the standard alphabet and '=' padding (RFC 4648 section 4).
#pragma once

#include <string>
#include <string_view>

#include "codec/bytes.h"

namespace mls {

std::string base64_encode(BytesView data);
// Strict: rejects characters outside the alphabet, missing or misplaced padding, and non-zero
// trailing bits. Throws Error(invalid_arg) with the reason.
Bytes base64_decode(std::string_view text);

}  // namespace mls
