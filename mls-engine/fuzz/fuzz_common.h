// Shared entry for decoder fuzz targets: decode, and when that succeeds, re-encode and
// decode again, which must give the same bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "codec/codec.h"

template <typename Decode, typename Encode>
int fuzz_round_trip(const uint8_t* data, size_t size, Decode&& decode, Encode&& encode) {
  mls::BytesView in(data, size);
  try {
    auto value = mls::decode_all(in, decode);
    mls::Bytes once = mls::encode_with([&](mls::Writer& w) { encode(w, value); });
    auto again = mls::decode_all(once, decode);
    mls::Bytes twice = mls::encode_with([&](mls::Writer& w) { encode(w, again); });
    if (once != twice) std::abort();
  } catch (const mls::Error&) {
  }
  return 0;
}
