// libFuzzer target: every request body and header value the server reads. JSON is parsed within the depth
// bound and written back (invalid UTF-8 replaced); addresses are parsed for their origin; tokens verified.
#include <cstddef>
#include <cstdint>
#include <string>

#include "jwt.hpp"
#include "util.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string input(reinterpret_cast<const char*>(data), size);
  nlohmann::json j = halvane::parse_json(input);
  if (!j.is_discarded()) {
    std::string text = halvane::dump_json(j);
    if (halvane::parse_json(text).is_discarded()) __builtin_trap();  // what it writes, it reads back
  }
  halvane::dump_json(nlohmann::json::array({input}));
  std::string origin = halvane::url_origin(input);
  if (!origin.empty() && halvane::url_origin(origin) != origin) __builtin_trap();  // an origin is its own origin
  halvane::header_value_ok(input);
  halvane::valid_utf8(input);
  halvane::jwt::verify(input, "secret", 1000);
  return 0;
}
