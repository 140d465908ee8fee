/*
 * Runs the epoch key schedule. The previous init secret and the commit secret are extracted and
 * expanded into a joiner secret bound to the group context. The joiner secret is then extracted
 * with the PSK secret, and the result yields the welcome secret and the epoch secret; every other
 * epoch secret is derived from the epoch secret. A missing commit or PSK secret becomes Nh zero
 * bytes. Intermediate pseudorandom keys are zeroed as soon as they are used.
 */
#include "schedule/key_schedule.h"

#include "crypto/labeled.h"
#include "hpke/hpke.h"

namespace mls {
namespace {

// An empty input means absent and becomes hash_size() zero bytes, for example 32 zeros under
// SHA-256, so Extract always gets an input of full length.
Bytes zero_if_empty(const CipherSuite& suite, BytesView v) {
  return v.empty() ? Bytes(suite.hash_size(), 0) : Bytes(v.begin(), v.end());
}

}  // namespace

// Lists all twelve fields of EpochSecrets. A field added to the struct must also be added here, or
// it will survive wipe().
void EpochSecrets::wipe() {
  for (Bytes* b : {&joiner_secret, &welcome_secret, &epoch_secret, &sender_data_secret, &encryption_secret,
                   &exporter_secret, &external_secret, &confirmation_key, &membership_key, &resumption_psk,
                   &epoch_authenticator, &init_secret})
    secure_zero(*b);
}

Bytes joiner_secret(const CipherSuite& suite, BytesView prev_init_secret, BytesView commit_secret,
                    BytesView group_context) {
  Bytes commit = zero_if_empty(suite, commit_secret);
  Bytes prk = suite.kdf_extract(prev_init_secret, commit);
  Bytes out = expand_with_label(suite, prk, "joiner", group_context, suite.hash_size());
  secure_zero(prk);
  return out;
}

Bytes welcome_secret(const CipherSuite& suite, BytesView joiner, BytesView psk) {
  // Repeats the first two steps of epoch_secrets_from_joiner, so both give the same welcome secret
  // for the same joiner and PSK values.
  Bytes prk = suite.kdf_extract(joiner, zero_if_empty(suite, psk));
  Bytes out = derive_secret(suite, prk, "welcome");
  secure_zero(prk);
  return out;
}

AeadKey welcome_key_and_nonce(const CipherSuite& suite, BytesView welcome) {
  return AeadKey{expand_with_label(suite, welcome, "key", {}, suite.aead_key_size()),
                 expand_with_label(suite, welcome, "nonce", {}, suite.aead_nonce_size())};
}

EpochSecrets epoch_secrets_from_joiner(const CipherSuite& suite, Bytes joiner, BytesView psk,
                                       BytesView group_context) {
  EpochSecrets s;
  Bytes prk = suite.kdf_extract(joiner, zero_if_empty(suite, psk));
  s.welcome_secret = derive_secret(suite, prk, "welcome");
  s.epoch_secret = expand_with_label(suite, prk, "epoch", group_context, suite.hash_size());
  secure_zero(prk);
  // joiner is moved in only after its last use as the Extract salt above.
  s.joiner_secret = std::move(joiner);
  s.sender_data_secret = derive_secret(suite, s.epoch_secret, "sender data");
  s.encryption_secret = derive_secret(suite, s.epoch_secret, "encryption");
  s.exporter_secret = derive_secret(suite, s.epoch_secret, "exporter");
  s.external_secret = derive_secret(suite, s.epoch_secret, "external");
  s.confirmation_key = derive_secret(suite, s.epoch_secret, "confirm");
  s.membership_key = derive_secret(suite, s.epoch_secret, "membership");
  s.resumption_psk = derive_secret(suite, s.epoch_secret, "resumption");
  s.epoch_authenticator = derive_secret(suite, s.epoch_secret, "authentication");
  s.init_secret = derive_secret(suite, s.epoch_secret, "init");
  return s;
}

EpochSecrets epoch_secrets(const CipherSuite& suite, BytesView prev_init_secret, BytesView commit_secret,
                           BytesView psk, BytesView group_context) {
  return epoch_secrets_from_joiner(suite, joiner_secret(suite, prev_init_secret, commit_secret, group_context), psk,
                                   group_context);
}

Bytes mls_exporter(const CipherSuite& suite, BytesView exporter_secret, std::string_view label, BytesView context,
                   size_t length) {
  Bytes derived = derive_secret(suite, exporter_secret, label);
  // The context is hashed before expansion, so contexts of any length give a fixed-size label
  // context.
  Bytes out = expand_with_label(suite, derived, "exported", suite.hash(context), length);
  secure_zero(derived);
  return out;
}

KeyPair external_key_pair(const CipherSuite& suite, BytesView external_secret) {
  return hpke::derive_key_pair(suite, external_secret);
}

}  // namespace mls
