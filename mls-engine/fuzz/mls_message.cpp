/*
 * Checks that any input decoding as an MLS message re-encodes stably through the shared round-trip
 * harness.
 */
#include "fuzz_common.h"
#include "messages/mls_message.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return fuzz_round_trip(
      data, size, [](mls::Reader& r) { return mls::MlsMessage::decode(r); },
      [](mls::Writer& w, const mls::MlsMessage& m) { m.encode(w); });
}
