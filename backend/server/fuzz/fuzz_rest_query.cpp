// libFuzzer target: the REST query parser must accept or refuse any query string without crashing.
#include <cstddef>
#include <cstdint>
#include <string>

#include "rest_query.hpp"
#include "util.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string input(reinterpret_cast<const char*>(data), size);
  try {
    halvane::rest::parse_query(halvane::parse_query_string(input));
  } catch (const halvane::rest::ParseError&) {
  }
  try {
    halvane::rest::parse_select(input);
  } catch (const halvane::rest::ParseError&) {
  }
  return 0;
}
