// The labeled MLS operations of RFC 9420 section 5.
#pragma once

#include <string_view>

#include "crypto/suite.h"
#include "hpke/hpke.h"

namespace mls {

Bytes ref_hash(const CipherSuite& suite, std::string_view label, BytesView value);
Bytes expand_with_label(const CipherSuite& suite, BytesView secret, std::string_view label, BytesView context,
                        size_t length);
Bytes derive_secret(const CipherSuite& suite, BytesView secret, std::string_view label);
Bytes derive_tree_secret(const CipherSuite& suite, BytesView secret, std::string_view label, uint32_t generation,
                         size_t length);

Bytes sign_with_label(const CipherSuite& suite, BytesView priv, std::string_view label, BytesView content);
bool verify_with_label(const CipherSuite& suite, BytesView pub, std::string_view label, BytesView content,
                       BytesView signature);

hpke::Ciphertext encrypt_with_label(const CipherSuite& suite, BytesView pub, std::string_view label,
                                    BytesView context, BytesView plaintext);
// Throws Error(crypto) when decryption fails. `pub` is the public key of `priv` when known (or empty).
Bytes decrypt_with_label(const CipherSuite& suite, BytesView priv, std::string_view label, BytesView context,
                         BytesView kem_output, BytesView ciphertext, BytesView pub = {});

}  // namespace mls
