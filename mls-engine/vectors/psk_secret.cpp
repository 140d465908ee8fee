/*
 * Combines the case's external PSKs, in the order listed, into one PSK secret and compares it with
 * the expected value.
 */
#include "driver.h"
#include "schedule/psk.h"

namespace mls::vectors {
namespace {

void run(const json& tc, Check& check) {
  const CipherSuite& cs = *default_suite(tc["cipher_suite"].get<uint16_t>());
  std::vector<PreSharedKeyId> ids;
  std::vector<Bytes> secrets;
  for (const json& p : tc["psks"]) {
    ids.push_back(PreSharedKeyId::external(hex(p, "psk_id"), hex(p, "psk_nonce")));
    secrets.push_back(hex(p, "psk"));
  }
  std::vector<PskWithSecret> psks;
  // The pointers are taken only after ids is fully built, because pushing onto it could reallocate
  // and leave earlier pointers dangling.
  for (size_t i = 0; i < ids.size(); ++i) psks.push_back({&ids[i], secrets[i]});
  check.equal("psk_secret", hex(tc, "psk_secret"), psk_secret(cs, psks));
}

}  // namespace
MLS_VECTOR_HANDLER("psk_secret", run);
}  // namespace mls::vectors
