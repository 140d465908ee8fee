// The cryptographic primitives of an MLS cipher suite.
#pragma once

#include <memory>
#include <optional>

#include "codec/bytes.h"
#include "crypto/random.h"

namespace mls {

inline constexpr uint16_t kSuiteX25519Aes128Sha256Ed25519 = 1;

struct KeyPair {
  Bytes priv;
  Bytes pub;
};

class CipherSuite {
 public:
  virtual ~CipherSuite() = default;

  virtual uint16_t id() const = 0;

  // Sizes: hash output (Nh), AEAD key (Nk) and nonce (Nn), KEM secret (Nsecret),
  // KEM public key (Npk) and private key (Nsk).
  virtual size_t hash_size() const = 0;
  virtual size_t aead_key_size() const = 0;
  virtual size_t aead_nonce_size() const = 0;
  virtual size_t aead_tag_size() const = 0;
  virtual size_t kem_secret_size() const = 0;
  virtual size_t kem_public_size() const = 0;
  virtual size_t kem_private_size() const = 0;
  // HPKE algorithm identifiers.
  virtual uint16_t hpke_kem_id() const = 0;
  virtual uint16_t hpke_kdf_id() const = 0;
  virtual uint16_t hpke_aead_id() const = 0;

  virtual Bytes hash(BytesView data) const = 0;
  virtual Bytes mac(BytesView key, BytesView data) const = 0;
  virtual Bytes kdf_extract(BytesView salt, BytesView ikm) const = 0;
  virtual Bytes kdf_expand(BytesView prk, BytesView info, size_t length) const = 0;

  virtual Bytes aead_seal(BytesView key, BytesView nonce, BytesView aad, BytesView plaintext) const = 0;
  // nullopt when authentication fails.
  virtual std::optional<Bytes> aead_open(BytesView key, BytesView nonce, BytesView aad,
                                         BytesView ciphertext) const = 0;

  // KEM group operations (Diffie-Hellman).
  virtual KeyPair kem_generate() const = 0;
  virtual Bytes kem_public_key(BytesView priv) const = 0;
  virtual Bytes dh(BytesView priv, BytesView pub) const = 0;
  // The same when the caller knows the public key of `priv` (saves deriving it).
  virtual Bytes dh(BytesView priv, BytesView own_pub, BytesView pub) const = 0;

  // Signatures.
  virtual KeyPair signature_generate() const = 0;
  virtual Bytes signature_public_key(BytesView priv) const = 0;
  virtual Bytes sign(BytesView priv, BytesView message) const = 0;
  virtual bool verify(BytesView pub, BytesView message, BytesView signature) const = 0;

  RandomSource& random() const { return *random_; }
  Bytes random_bytes(size_t n) const { return random_->bytes(n); }

 protected:
  explicit CipherSuite(RandomSource& random) : random_(&random) {}

 private:
  RandomSource* random_;
};

// Suite 1 (X25519, AES-128-GCM, SHA-256, Ed25519) over OpenSSL, drawing
// randomness from `random`, which must outlive the suite.
std::unique_ptr<CipherSuite> make_openssl_suite(uint16_t id, RandomSource& random);

// Shared instance using the system generator; nullptr for unsupported suites.
const CipherSuite* default_suite(uint16_t id);

bool suite_supported(uint16_t id);

}  // namespace mls
