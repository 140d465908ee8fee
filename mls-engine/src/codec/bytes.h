// Byte strings, hex conversion and the error type shared by every layer.
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace mls {

using Bytes = std::vector<uint8_t>;
using BytesView = std::span<const uint8_t>;

// Errors are thrown inside the library and turned into texts at the JSON boundary.
enum class ErrorKind {
  decode,      // malformed wire data
  crypto,      // a primitive failed (bad key, failed decryption, bad signature)
  protocol,    // a valid message that the protocol rules reject
  state,       // operation not possible in the current state
  invalid_arg, // caller error
};

class Error : public std::runtime_error {
 public:
  Error(ErrorKind kind, const std::string& what) : std::runtime_error(what), kind_(kind) {}
  ErrorKind kind() const { return kind_; }

 private:
  ErrorKind kind_;
};

[[noreturn]] void fail(ErrorKind kind, const std::string& what);
inline void require(bool cond, ErrorKind kind, const char* what) {
  if (!cond) fail(kind, what);
}

std::string to_hex(BytesView data);
Bytes from_hex(std::string_view hex);  // throws Error(invalid_arg) on malformed input

inline BytesView as_view(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}
inline Bytes to_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

inline Bytes concat(BytesView a, BytesView b) {
  Bytes out;
  out.reserve(a.size() + b.size());
  out.insert(out.end(), a.begin(), a.end());
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

inline bool equal(BytesView a, BytesView b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

// Constant-time comparison for MACs and tags.
bool constant_time_equal(BytesView a, BytesView b);

// Overwrites a secret before its storage is released.
void secure_zero(Bytes& b);

}  // namespace mls
