/*
 * Makes and recognises GREASE values of the form 0xXAXA, with X from 0 to E, drawing randomness
 * from the suite. It adds them to capability lists, to leaf extensions, and as standalone
 * extensions with random data.
 */
#include "messages/grease.h"

#include <algorithm>

namespace mls {

// Each byte must have low nibble A, and the two high nibbles must match. 0x3A3A passes and 0x3A4A
// fails. 0xFAFA is excluded, which keeps the range at the 15 values `random_grease` produces.
bool is_grease(uint16_t value) { return (value & 0x0F0F) == 0x0A0A && (value >> 12) == ((value >> 4) & 0xF) && value != 0xFAFA; }

uint16_t random_grease(const CipherSuite& suite) {
  const uint8_t r = suite.random_bytes(1)[0] % 15;  // 15 values: 0x0A0A ... 0xEAEA
  const uint16_t nibble = r;
  // For example, r = 2 gives (2 << 12) | 0x0A00 | (2 << 4) | 0x0A = 0x2A2A.
  return static_cast<uint16_t>((nibble << 12) | 0x0A00 | (nibble << 4) | 0x0A);
}

void add_grease(const CipherSuite& suite, Capabilities& capabilities, ExtensionList& leaf_extensions) {
  auto add = [&](std::vector<uint16_t>& list) {
    const uint16_t v = random_grease(suite);
    // Skips the value if it is already listed, so no list gets a duplicate.
    if (std::find(list.begin(), list.end(), v) == list.end()) list.push_back(v);
    return v;
  };
  add(capabilities.cipher_suites);
  add(capabilities.proposals);
  add(capabilities.credentials);
  const uint16_t ext = add(capabilities.extensions);
  // The extension type was just listed in capabilities, and it is added with empty data only if it
  // is missing.
  if (!leaf_extensions.has(ext)) leaf_extensions.set(ext, {});
}

Extension grease_extension(const CipherSuite& suite) {
  return Extension{random_grease(suite), suite.random_bytes(1 + suite.random_bytes(1)[0] % 16)};
}

Extension grease_extension(const CipherSuite& suite, const Capabilities& capabilities) {
  Extension e = grease_extension(suite);
  // The type is reset and then set to the last GREASE type found in capabilities.extensions; if
  // there is none, require rejects it.
  e.type = 0;
  for (uint16_t t : capabilities.extensions)
    if (is_grease(t)) e.type = t;
  require(e.type != 0, ErrorKind::invalid_arg, "no GREASE extension type in the capabilities");
  return e;
}

}  // namespace mls
