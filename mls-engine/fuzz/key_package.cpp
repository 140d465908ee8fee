/*
 * Checks that any input decoding as a key package re-encodes stably through the shared round-trip
 * harness.
 */
#include "fuzz_common.h"
#include "messages/key_package.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return fuzz_round_trip(
      data, size, [](mls::Reader& r) { return mls::KeyPackage::decode(r); },
      [](mls::Writer& w, const mls::KeyPackage& k) { k.encode(w); });
}
