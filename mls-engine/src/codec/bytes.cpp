/*
 * Implements the byte helpers: hex conversion both ways, the throwing error path, and comparison
 * and wiping of secrets through OpenSSL's constant-time compare and cleanse.
 */
#include "codec/bytes.h"

#include <openssl/crypto.h>

namespace mls {

// Every failure in the library goes through this throw, so callers can catch a single Error type
// and read its kind.
void fail(ErrorKind kind, const std::string& what) { throw Error(kind, what); }

std::string to_hex(BytesView data) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.resize(data.size() * 2);
  for (size_t i = 0; i < data.size(); ++i) {
    // The high nibble comes first, so the byte 0x3c becomes "3c".
    out[2 * i] = digits[data[i] >> 4];
    out[2 * i + 1] = digits[data[i] & 0xf];
  }
  return out;
}

// Accepts both letter cases and returns -1 for anything else, which from_hex turns into an error.
static int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Bytes from_hex(std::string_view hex) {
  // An odd length is rejected before any byte is decoded, so "abc" fails even though its first
  // pair is valid.
  if (hex.size() % 2 != 0) fail(ErrorKind::invalid_arg, "hex text has odd length");
  Bytes out(hex.size() / 2);
  for (size_t i = 0; i < out.size(); ++i) {
    int hi = hex_value(hex[2 * i]), lo = hex_value(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) fail(ErrorKind::invalid_arg, "hex text has a non-hex character");
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return out;
}

bool constant_time_equal(BytesView a, BytesView b) {
  // A length mismatch returns at once; only the byte contents are compared in constant time.
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

void secure_zero(Bytes& b) {
  if (!b.empty()) OPENSSL_cleanse(b.data(), b.size());
}

}  // namespace mls
