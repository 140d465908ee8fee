/*
 * Checks that any input decoding as a ratchet tree re-encodes stably, with the tree decoded under
 * cipher suite 1.
 */
#include "fuzz_common.h"
#include "tree/ratchet_tree.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const mls::CipherSuite& suite = *mls::default_suite(1);
  return fuzz_round_trip(
      data, size, [&](mls::Reader& r) { return mls::RatchetTree::decode(suite, r); },
      [](mls::Writer& w, const mls::RatchetTree& t) { t.encode(w); });
}
