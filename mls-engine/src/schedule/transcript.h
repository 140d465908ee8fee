// Transcript hashes and the confirmation tag (RFC 9420 sections 8.2 and 6.1).
#pragma once

#include "crypto/suite.h"

namespace mls {

// Hash(interim_before || ConfirmedTranscriptHashInput)
Bytes confirmed_transcript_hash(const CipherSuite& suite, BytesView interim_before, BytesView confirmed_input);
// Hash(confirmed || InterimTranscriptHashInput), where the input is confirmation_tag<V>.
Bytes interim_transcript_hash(const CipherSuite& suite, BytesView confirmed, BytesView confirmation_tag);
// MAC(confirmation_key, confirmed_transcript_hash)
Bytes confirmation_tag(const CipherSuite& suite, BytesView confirmation_key, BytesView confirmed);
bool verify_confirmation_tag(const CipherSuite& suite, BytesView confirmation_key, BytesView confirmed,
                             BytesView tag);

}  // namespace mls
