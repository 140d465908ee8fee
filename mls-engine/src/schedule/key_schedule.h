// The epoch key schedule (RFC 9420 section 8).
#pragma once

#include "crypto/suite.h"

namespace mls {

struct EpochSecrets {
  Bytes joiner_secret;
  Bytes welcome_secret;
  Bytes epoch_secret;
  Bytes sender_data_secret;
  Bytes encryption_secret;
  Bytes exporter_secret;
  Bytes external_secret;
  Bytes confirmation_key;
  Bytes membership_key;
  Bytes resumption_psk;
  Bytes epoch_authenticator;
  Bytes init_secret;

  void wipe();
};

// joiner_secret = ExpandWithLabel(Extract(init_secret_prev, commit_secret), "joiner", group_context, Nh)
Bytes joiner_secret(const CipherSuite& suite, BytesView prev_init_secret, BytesView commit_secret,
                    BytesView group_context);

// All secrets of an epoch from its joiner secret. An empty psk_secret means no PSKs.
EpochSecrets epoch_secrets_from_joiner(const CipherSuite& suite, Bytes joiner_secret, BytesView psk_secret,
                                       BytesView group_context);

EpochSecrets epoch_secrets(const CipherSuite& suite, BytesView prev_init_secret, BytesView commit_secret,
                           BytesView psk_secret, BytesView group_context);

// welcome_secret from a joiner secret (for decrypting a Welcome's GroupInfo).
Bytes welcome_secret(const CipherSuite& suite, BytesView joiner_secret, BytesView psk_secret);
struct AeadKey {
  Bytes key;
  Bytes nonce;
};
AeadKey welcome_key_and_nonce(const CipherSuite& suite, BytesView welcome_secret);

// MLS-Exporter(label, context, length).
Bytes mls_exporter(const CipherSuite& suite, BytesView exporter_secret, std::string_view label, BytesView context,
                   size_t length);

// external_pub of KEM.DeriveKeyPair(external_secret).
KeyPair external_key_pair(const CipherSuite& suite, BytesView external_secret);

}  // namespace mls
