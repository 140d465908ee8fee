/*
 * Computes the confirmed and interim transcript hashes and the confirmation tag, which is a MAC
 * over the confirmed hash. Checking a tag recomputes that MAC and compares it in constant time.
 */
#include "schedule/transcript.h"

#include "codec/codec.h"

namespace mls {

Bytes confirmed_transcript_hash(const CipherSuite& suite, BytesView interim_before, BytesView confirmed_input) {
  return suite.hash(concat(interim_before, confirmed_input));
}

Bytes interim_transcript_hash(const CipherSuite& suite, BytesView confirmed, BytesView tag) {
  Writer w(confirmed.size() + tag.size() + 4);
  w.raw(confirmed);
  // The tag is length-prefixed, while the confirmed hash is appended raw.
  w.opaque(tag);
  return suite.hash(w.bytes());
}

Bytes confirmation_tag(const CipherSuite& suite, BytesView confirmation_key, BytesView confirmed) {
  return suite.mac(confirmation_key, confirmed);
}

bool verify_confirmation_tag(const CipherSuite& suite, BytesView confirmation_key, BytesView confirmed,
                             BytesView tag) {
  return constant_time_equal(confirmation_tag(suite, confirmation_key, confirmed), tag);
}

}  // namespace mls
