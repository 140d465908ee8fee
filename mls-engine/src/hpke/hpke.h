// HPKE (RFC 9180) base mode over a cipher suite's KEM, KDF and AEAD.
#pragma once

#include <optional>

#include "codec/codec.h"
#include "crypto/suite.h"

namespace mls::hpke {

// HPKECiphertext of RFC 9420 section 5.1.3.
struct Ciphertext {
  Bytes kem_output;
  Bytes ciphertext;

  void encode(Writer& w) const {
    w.opaque(kem_output);
    w.opaque(ciphertext);
  }
  static Ciphertext decode(Reader& r) {
    Ciphertext c;
    c.kem_output = r.opaque_bytes();
    c.ciphertext = r.opaque_bytes();
    return c;
  }
  bool operator==(const Ciphertext&) const = default;
};

class Context {
 public:
  Context(const CipherSuite& suite, Bytes key, Bytes base_nonce, Bytes exporter_secret);
  ~Context();
  Context(Context&&) = default;
  Context& operator=(Context&&) = default;

  Bytes seal(BytesView aad, BytesView plaintext);
  // nullopt when authentication fails; the sequence number advances only on success.
  std::optional<Bytes> open(BytesView aad, BytesView ciphertext);
  Bytes export_secret(BytesView exporter_context, size_t length) const;

  const Bytes& key() const { return key_; }
  const Bytes& base_nonce() const { return base_nonce_; }
  const Bytes& exporter_secret() const { return exporter_secret_; }

 private:
  Bytes nonce() const;
  const CipherSuite* suite_;
  Bytes key_, base_nonce_, exporter_secret_;
  uint64_t seq_ = 0;
};

struct SenderSetup {
  Bytes enc;
  Context context;
};

// DeriveKeyPair of the suite's DHKEM.
KeyPair derive_key_pair(const CipherSuite& suite, BytesView ikm);

SenderSetup setup_base_s(const CipherSuite& suite, BytesView pk_r, BytesView info);
// As setup_base_s with a given ephemeral private key (deterministic tests).
SenderSetup setup_base_s_with_ephemeral(const CipherSuite& suite, BytesView pk_r, BytesView info,
                                        BytesView sk_e);
// `pk_r` is the public key of `sk_r` when the caller holds it (saves deriving it); empty otherwise.
Context setup_base_r(const CipherSuite& suite, BytesView enc, BytesView sk_r, BytesView info, BytesView pk_r = {});

// Single-shot base mode.
Ciphertext seal_base(const CipherSuite& suite, BytesView pk_r, BytesView info, BytesView aad,
                     BytesView plaintext);
std::optional<Bytes> open_base(const CipherSuite& suite, BytesView enc, BytesView sk_r, BytesView info,
                               BytesView aad, BytesView ciphertext, BytesView pk_r = {});

}  // namespace mls::hpke
