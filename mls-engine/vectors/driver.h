// Registry and helpers for the official test vector handlers.
#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "codec/bytes.h"

namespace mls::vectors {

using json = nlohmann::json;

// Collects the failed checks of one vector case.
class Check {
 public:
  void equal(const std::string& what, BytesView expected, BytesView actual);
  void that(const std::string& what, bool ok);
  bool ok() const { return failures_.empty(); }
  const std::vector<std::string>& failures() const { return failures_; }

 private:
  std::vector<std::string> failures_;
};

// Runs one case (whose cipher suite, if any, is supported) and records failures in `check`.
using Handler = std::function<void(const json& test_case, Check& check)>;

struct Registrar {
  Registrar(const char* kind, Handler handler);
};

#define MLS_VECTOR_HANDLER(kind, fn) static const ::mls::vectors::Registrar mls_vector_registrar_##fn(kind, fn)

// Hex field `key` of `obj` (throws when absent or malformed).
Bytes hex(const json& obj, const char* key);
// Optional hex field: empty when null or absent.
std::optional<Bytes> hex_opt(const json& obj, const char* key);

}  // namespace mls::vectors
