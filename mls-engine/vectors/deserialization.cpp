/*
 * Checks one variable-length header vector. The header must decode to the given length with no
 * bytes left over. Encoding that length must also reproduce the header exactly, so the header has
 * to be the form this writer produces.
 */
#include "codec/codec.h"
#include "driver.h"

namespace mls::vectors {
namespace {

void run(const json& tc, Check& check) {
  Bytes header = hex(tc, "vlbytes_header");
  uint64_t expected = tc["length"].get<uint64_t>();
  Reader r(header);
  uint64_t length = r.varint();
  check.that("decoded length " + std::to_string(length) + " != " + std::to_string(expected), length == expected);
  check.that("header has trailing bytes", r.done());
  Writer w;
  w.varint(expected);
  check.equal("re-encoded header", header, w.bytes());
}

}  // namespace
MLS_VECTOR_HANDLER("deserialization", run);
}  // namespace mls::vectors
