/*
 * Checks one transcript-hash test case: decodes an authenticated commit and confirms it re-encodes
 * to the same bytes. It then chains the hashes: the interim hash before plus the content's
 * confirmed input give the confirmed hash, which must verify the confirmation tag and, combined
 * with that tag, yields the interim hash after.
 */
#include "driver.h"
#include "framing/framing.h"
#include "schedule/transcript.h"

namespace mls::vectors {
namespace {

void run(const json& tc, Check& check) {
  const CipherSuite& cs = *default_suite(tc["cipher_suite"].get<uint16_t>());
  Bytes encoded = hex(tc, "authenticated_content");
  auto ac = decode_all(encoded, AuthenticatedContent::decode);
  check.equal("re-encoded content", encoded, ac.encode());
  check.that("content is not a commit", ac.content.content_type() == ContentType::commit);

  Bytes confirmed = confirmed_transcript_hash(cs, hex(tc, "interim_transcript_hash_before"),
                                              ac.confirmed_transcript_input());
  check.equal("confirmed_transcript_hash_after", hex(tc, "confirmed_transcript_hash_after"), confirmed);
  check.that("confirmation tag does not verify",
             verify_confirmation_tag(cs, hex(tc, "confirmation_key"), confirmed, ac.auth.confirmation_tag));
  // The interim hash after is built from the confirmed hash computed above, so these steps cannot
  // be reordered.
  check.equal("interim_transcript_hash_after", hex(tc, "interim_transcript_hash_after"),
              interim_transcript_hash(cs, confirmed, ac.auth.confirmation_tag));
}

}  // namespace
MLS_VECTOR_HANDLER("transcript-hashes", run);
}  // namespace mls::vectors
