/*
 * Checks that any input decoding as a Welcome re-encodes stably through the shared round-trip
 * harness.
 */
#include "fuzz_common.h"
#include "messages/welcome.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return fuzz_round_trip(
      data, size, [](mls::Reader& r) { return mls::Welcome::decode(r); },
      [](mls::Writer& w, const mls::Welcome& m) { m.encode(w); });
}
