// Suite 1: SHA-256, HMAC-SHA256 and AES-128-GCM over OpenSSL 3; X25519 and Ed25519 over libsodium in
// native builds (OpenSSL's Ed25519 is generic C reached through a provider look-up per call, two to three
// times slower: verifying key packages and HPKE for Welcomes were most of the time of adding members),
// over the WebAssembly build's own OpenSSL there.
// SHA-256 and HMAC use OpenSSL's SHA256_* functions (deprecated in 3.0, kept through 3.x): for the
// short inputs of key derivation, a provider round trip per call costs more than the hashing.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <mutex>

#include "crypto/suite.h"

#ifndef __EMSCRIPTEN__
#include <sodium.h>
#endif

#ifdef __EMSCRIPTEN__
// The WebAssembly build links its own static libcrypto, whose X25519 functions (the ones behind
// EVP's X25519 key exchange) it calls directly: building EVP key objects for every HPKE operation
// costs a third of its time there. Debian's shared libcrypto does not export them.
extern "C" {
int ossl_x25519(uint8_t out_shared_key[32], const uint8_t private_key[32], const uint8_t peer_public_value[32]);
void ossl_x25519_public_from_private(uint8_t out_public_value[32], const uint8_t private_key[32]);
}
#endif

namespace mls {
namespace {

[[noreturn]] void crypto_fail(const char* what) { fail(ErrorKind::crypto, what); }

struct PkeyDeleter {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct PkeyCtxDeleter {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
struct MdCtxDeleter {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
struct CipherCtxDeleter {
  void operator()(EVP_CIPHER_CTX* p) const { EVP_CIPHER_CTX_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyDeleter>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxDeleter>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxDeleter>;
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxDeleter>;

class SystemRandom : public RandomSource {
 public:
  void fill(std::span<uint8_t> out) override {
    if (out.empty()) return;
    if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) crypto_fail("random source failed");
  }
};

class SystemClock : public Clock {
 public:
  uint64_t now() const override { return static_cast<uint64_t>(std::time(nullptr)); }
};

#ifdef __EMSCRIPTEN__
bool x25519_base(uint8_t out[32], const uint8_t priv[32]) {
  ossl_x25519_public_from_private(out, priv);
  return true;
}
bool x25519(uint8_t out[32], const uint8_t priv[32], const uint8_t pub[32]) { return ossl_x25519(out, priv, pub) == 1; }
#else
// Arithmetic modulo p = 2^255 - 19 in five 51-bit limbs, as much as mapping an Edwards y to a Montgomery u
// needs. Only public values pass through it. (libsodium's own Edwards-to-Montgomery key conversion first checks
// the point's subgroup with a full multiplication, which a multiple of the base point does not need.)
struct Fe {
  uint64_t v[5];
};
constexpr uint64_t kLimb = (uint64_t(1) << 51) - 1;

Fe fe_from_bytes(const uint8_t s[32]) {
  uint64_t w[4];
  for (int i = 0; i < 4; ++i) {
    w[i] = 0;
    for (int j = 7; j >= 0; --j) w[i] = (w[i] << 8) | s[8 * i + j];
  }
  return Fe{{w[0] & kLimb, ((w[0] >> 51) | (w[1] << 13)) & kLimb, ((w[1] >> 38) | (w[2] << 26)) & kLimb,
             ((w[2] >> 25) | (w[3] << 39)) & kLimb, (w[3] >> 12) & kLimb}};
}

// Carries the limbs below 2^51 plus a small excess (the top carry folds back times 19).
Fe fe_carry(unsigned __int128 r0, unsigned __int128 r1, unsigned __int128 r2, unsigned __int128 r3, unsigned __int128 r4) {
  r1 += static_cast<uint64_t>(r0 >> 51);
  r2 += static_cast<uint64_t>(r1 >> 51);
  r3 += static_cast<uint64_t>(r2 >> 51);
  r4 += static_cast<uint64_t>(r3 >> 51);
  const unsigned __int128 t = (static_cast<uint64_t>(r0) & kLimb) + static_cast<unsigned __int128>(static_cast<uint64_t>(r4 >> 51)) * 19;
  return Fe{{static_cast<uint64_t>(t) & kLimb, (static_cast<uint64_t>(r1) & kLimb) + static_cast<uint64_t>(t >> 51),
             static_cast<uint64_t>(r2) & kLimb, static_cast<uint64_t>(r3) & kLimb, static_cast<uint64_t>(r4) & kLimb}};
}

Fe fe_mul(const Fe& f, const Fe& g) {
  using u128 = unsigned __int128;
  const uint64_t *a = f.v, *b = g.v;
  const uint64_t b1 = 19 * b[1], b2 = 19 * b[2], b3 = 19 * b[3], b4 = 19 * b[4];
  return fe_carry(u128(a[0]) * b[0] + u128(a[1]) * b4 + u128(a[2]) * b3 + u128(a[3]) * b2 + u128(a[4]) * b1,
                  u128(a[0]) * b[1] + u128(a[1]) * b[0] + u128(a[2]) * b4 + u128(a[3]) * b3 + u128(a[4]) * b2,
                  u128(a[0]) * b[2] + u128(a[1]) * b[1] + u128(a[2]) * b[0] + u128(a[3]) * b4 + u128(a[4]) * b3,
                  u128(a[0]) * b[3] + u128(a[1]) * b[2] + u128(a[2]) * b[1] + u128(a[3]) * b[0] + u128(a[4]) * b4,
                  u128(a[0]) * b[4] + u128(a[1]) * b[3] + u128(a[2]) * b[2] + u128(a[3]) * b[1] + u128(a[4]) * b[0]);
}

// f^(2^times)
Fe fe_sq(Fe f, int times = 1) {
  using u128 = unsigned __int128;
  while (times-- > 0) {
    const uint64_t* a = f.v;
    const uint64_t d0 = 2 * a[0], d1 = 2 * a[1], d2 = 2 * a[2], d3 = 2 * a[3], a3 = 19 * a[3], a4 = 19 * a[4];
    f = fe_carry(u128(a[0]) * a[0] + u128(d1) * a4 + u128(d2) * a3, u128(d0) * a[1] + u128(d2) * a4 + u128(a[3]) * a3,
                 u128(d0) * a[2] + u128(a[1]) * a[1] + u128(d3) * a4, u128(d0) * a[3] + u128(d1) * a[2] + u128(a[4]) * a4,
                 u128(d0) * a[4] + u128(d1) * a[3] + u128(a[2]) * a[2]);
  }
  return f;
}

// z^(p - 2) = 1 / z (0 for z = 0).
Fe fe_invert(const Fe& z) {
  const Fe z2 = fe_sq(z);
  const Fe z9 = fe_mul(z, fe_sq(z2, 2));
  const Fe z11 = fe_mul(z2, z9);
  const Fe e5 = fe_mul(z9, fe_sq(z11));       // z^(2^5 - 1)
  const Fe e10 = fe_mul(fe_sq(e5, 5), e5);    // z^(2^10 - 1)
  const Fe e20 = fe_mul(fe_sq(e10, 10), e10);
  const Fe e40 = fe_mul(fe_sq(e20, 20), e20);
  const Fe e50 = fe_mul(fe_sq(e40, 10), e10);
  const Fe e100 = fe_mul(fe_sq(e50, 50), e50);
  const Fe e200 = fe_mul(fe_sq(e100, 100), e100);
  const Fe e250 = fe_mul(fe_sq(e200, 50), e50);
  return fe_mul(fe_sq(e250, 5), z11);         // z^(2^255 - 21)
}

void fe_to_bytes(uint8_t out[32], const Fe& f) {
  Fe h = fe_carry(f.v[0], f.v[1], f.v[2], f.v[3], f.v[4]);
  // h < 2^255 + small: subtract p once when h >= p.
  uint64_t q = (h.v[0] + 19) >> 51;
  for (int i = 1; i < 5; ++i) q = (h.v[i] + q) >> 51;
  h.v[0] += 19 * q;
  for (int i = 0; i < 4; ++i) {
    h.v[i + 1] += h.v[i] >> 51;
    h.v[i] &= kLimb;
  }
  h.v[4] &= kLimb;
  const uint64_t w[4] = {h.v[0] | (h.v[1] << 51), (h.v[1] >> 13) | (h.v[2] << 38), (h.v[2] >> 26) | (h.v[3] << 25),
                         (h.v[3] >> 39) | (h.v[4] << 12)};
  for (int i = 0; i < 32; ++i) out[i] = static_cast<uint8_t>(w[i / 8] >> (8 * (i % 8)));
}

// u = (1 + y) / (1 - y): the Montgomery u-coordinate of the Edwards point with coordinate y (little-endian,
// below p, not 1).
void montgomery_u_of_edwards_y(uint8_t out[32], const uint8_t y_le[32]) {
  const Fe y = fe_from_bytes(y_le);
  // 2p in limbs keeps 1 - y non-negative.
  const Fe num = fe_carry(y.v[0] + 1, y.v[1], y.v[2], y.v[3], y.v[4]);
  const Fe den = fe_carry(0xfffffffffffdaull + 1 - y.v[0], 0xffffffffffffeull - y.v[1], 0xffffffffffffeull - y.v[2],
                          0xffffffffffffeull - y.v[3], 0xffffffffffffeull - y.v[4]);
  fe_to_bytes(out, fe_mul(num, fe_invert(den)));
}

// libsodium's X25519 on AVX machines multiplies the base point with the general ladder, at two to
// three times the cost of its Ed25519 fixed-base table. The Edwards multiple of the same clamped
// scalar, mapped to the Montgomery curve, is the X25519 public key (RFC 7748 section 4.1).
bool x25519_base(uint8_t out[32], const uint8_t priv[32]) {
  uint8_t ed[32];
  if (crypto_scalarmult_ed25519_base(ed, priv) == 0) {
    ed[31] &= 0x7f;  // the top bit is the sign of x
    montgomery_u_of_edwards_y(out, ed);
    return true;
  }
  return crypto_scalarmult_base(out, priv) == 0;  // the all-zero scalar
}
bool x25519(uint8_t out[32], const uint8_t priv[32], const uint8_t pub[32]) {
  return crypto_scalarmult(out, priv, pub) == 0;
}
#endif

#ifdef __EMSCRIPTEN__
Pkey raw_private(int type, BytesView priv, size_t expected) {
  if (priv.size() != expected) crypto_fail("private key has the wrong length");
  Pkey k(EVP_PKEY_new_raw_private_key(type, nullptr, priv.data(), priv.size()));
  if (!k) crypto_fail("invalid private key");
  return k;
}

Pkey raw_public(int type, BytesView pub, size_t expected) {
  if (pub.size() != expected) crypto_fail("public key has the wrong length");
  Pkey k(EVP_PKEY_new_raw_public_key(type, nullptr, pub.data(), pub.size()));
  if (!k) crypto_fail("invalid public key");
  return k;
}

Bytes raw_public_of(EVP_PKEY* k) {
  size_t len = 0;
  if (EVP_PKEY_get_raw_public_key(k, nullptr, &len) != 1) crypto_fail("cannot read public key");
  Bytes out(len);
  if (EVP_PKEY_get_raw_public_key(k, out.data(), &len) != 1) crypto_fail("cannot read public key");
  return out;
}

// Ed25519 EVP_PKEY objects for raw keys, most recently used first. Building one from a raw
// private key costs a scalar multiplication (OpenSSL derives the public key), so the signature
// keys used for every message (the member's own and its peers') are kept.
class KeyCache {
 public:
  Pkey get(int type, bool is_private, BytesView raw, size_t expected) {
    std::lock_guard<std::mutex> lock(mu_);
    for (size_t i = 0; i < entries_.size(); ++i) {
      Entry& e = entries_[i];
      if (e.type == type && e.is_private == is_private && equal(e.raw, raw)) {
        if (i != 0) std::rotate(entries_.begin(), entries_.begin() + static_cast<std::ptrdiff_t>(i),
                                entries_.begin() + static_cast<std::ptrdiff_t>(i) + 1);
        EVP_PKEY_up_ref(entries_[0].pkey.get());
        return Pkey(entries_[0].pkey.get());
      }
    }
    Pkey made = is_private ? raw_private(type, raw, expected) : raw_public(type, raw, expected);
    EVP_PKEY_up_ref(made.get());
    if (entries_.size() == kCapacity) {
      secure_zero(entries_.back().raw);
      entries_.pop_back();
    }
    entries_.insert(entries_.begin(), Entry{type, is_private, Bytes(raw.begin(), raw.end()), Pkey(made.get())});
    return made;
  }

  ~KeyCache() {
    for (auto& e : entries_) secure_zero(e.raw);
  }

 private:
  static constexpr size_t kCapacity = 64;
  struct Entry {
    int type;
    bool is_private;
    Bytes raw;
    Pkey pkey;
  };
  std::mutex mu_;
  std::vector<Entry> entries_;
};
#else
// Signing keys in libsodium's form (seed and public key) for seeds, most recently used first: expanding a
// seed costs a scalar multiplication, and a member signs with the same key all the time.
class SigningKeyCache {
 public:
  Bytes get(BytesView seed) {
    if (seed.size() != crypto_sign_SEEDBYTES) crypto_fail("private key has the wrong length");
    std::lock_guard<std::mutex> lock(mu_);
    for (size_t i = 0; i < entries_.size(); ++i) {
      if (equal(entries_[i].seed, seed)) {
        if (i != 0) std::rotate(entries_.begin(), entries_.begin() + static_cast<std::ptrdiff_t>(i),
                                entries_.begin() + static_cast<std::ptrdiff_t>(i) + 1);
        return entries_[0].secret;
      }
    }
    Bytes pub(crypto_sign_PUBLICKEYBYTES), secret(crypto_sign_SECRETKEYBYTES);
    if (crypto_sign_seed_keypair(pub.data(), secret.data(), seed.data()) != 0) crypto_fail("invalid private key");
    if (entries_.size() == kCapacity) {
      secure_zero(entries_.back().seed);
      secure_zero(entries_.back().secret);
      entries_.pop_back();
    }
    entries_.insert(entries_.begin(), Entry{Bytes(seed.begin(), seed.end()), secret});
    return secret;
  }

  ~SigningKeyCache() {
    for (auto& e : entries_) {
      secure_zero(e.seed);
      secure_zero(e.secret);
    }
  }

 private:
  static constexpr size_t kCapacity = 64;
  struct Entry {
    Bytes seed, secret;
  };
  std::mutex mu_;
  std::vector<Entry> entries_;
};
#endif

// HMAC-SHA256 with the key's inner and outer pad blocks hashed once (RFC 2104).
class Hmac {
 public:
  explicit Hmac(BytesView key) {
    uint8_t block[64] = {0};
    if (key.size() > sizeof block) {
      SHA256(key.data(), key.size(), block);
    } else if (!key.empty()) {
      std::memcpy(block, key.data(), key.size());
    }
    uint8_t pad[64];
    for (size_t i = 0; i < 64; ++i) pad[i] = block[i] ^ 0x36;
    SHA256_Init(&inner_);
    SHA256_Update(&inner_, pad, sizeof pad);
    for (size_t i = 0; i < 64; ++i) pad[i] = block[i] ^ 0x5c;
    SHA256_Init(&outer_);
    SHA256_Update(&outer_, pad, sizeof pad);
    OPENSSL_cleanse(block, sizeof block);
    OPENSSL_cleanse(pad, sizeof pad);
  }
  ~Hmac() {
    OPENSSL_cleanse(&inner_, sizeof inner_);
    OPENSSL_cleanse(&outer_, sizeof outer_);
  }
  Hmac(const Hmac&) = delete;
  Hmac& operator=(const Hmac&) = delete;

  // MAC of the concatenation of `parts`.
  void compute(std::initializer_list<BytesView> parts, uint8_t* out) const {
    SHA256_CTX ctx = inner_;
    for (BytesView p : parts) SHA256_Update(&ctx, p.data(), p.size());
    uint8_t inner_hash[32];
    SHA256_Final(inner_hash, &ctx);
    ctx = outer_;
    SHA256_Update(&ctx, inner_hash, sizeof inner_hash);
    SHA256_Final(out, &ctx);
    OPENSSL_cleanse(inner_hash, sizeof inner_hash);
    OPENSSL_cleanse(&ctx, sizeof ctx);
  }

 private:
  SHA256_CTX inner_;
  SHA256_CTX outer_;
};

class Suite1 final : public CipherSuite {
 public:
  explicit Suite1(RandomSource& random) : CipherSuite(random) {
#ifndef __EMSCRIPTEN__
    if (sodium_init() < 0) crypto_fail("libsodium failed to start");
#endif
    aes_ = EVP_CIPHER_fetch(nullptr, "AES-128-GCM", nullptr);
    if (!aes_) crypto_fail("OpenSSL lacks a suite 1 algorithm");
  }
  ~Suite1() override { EVP_CIPHER_free(aes_); }

  uint16_t id() const override { return kSuiteX25519Aes128Sha256Ed25519; }
  size_t hash_size() const override { return 32; }
  size_t aead_key_size() const override { return 16; }
  size_t aead_nonce_size() const override { return 12; }
  size_t aead_tag_size() const override { return 16; }
  size_t kem_secret_size() const override { return 32; }
  size_t kem_public_size() const override { return 32; }
  size_t kem_private_size() const override { return 32; }
  uint16_t hpke_kem_id() const override { return 0x0020; }
  uint16_t hpke_kdf_id() const override { return 0x0001; }
  uint16_t hpke_aead_id() const override { return 0x0001; }

  // SHA256() itself goes through EVP_Q_digest, which looks the algorithm up on every call.
  Bytes hash(BytesView data) const override {
    Bytes out(32);
    SHA256_CTX ctx;
    SHA256_Init(&ctx);
    SHA256_Update(&ctx, data.data(), data.size());
    SHA256_Final(out.data(), &ctx);
    return out;
  }

  Bytes mac(BytesView key, BytesView data) const override {
    Bytes out(32);
    Hmac(key).compute({data}, out.data());
    return out;
  }

  Bytes kdf_extract(BytesView salt, BytesView ikm) const override { return mac(salt, ikm); }

  Bytes kdf_expand(BytesView prk, BytesView info, size_t length) const override {
    if (length > 255 * 32) fail(ErrorKind::invalid_arg, "HKDF output too long");
    const Hmac h(prk);
    Bytes out((length + 31) / 32 * 32);
    for (size_t i = 0; i * 32 < length; ++i) {
      const uint8_t counter = static_cast<uint8_t>(i + 1);
      const BytesView previous = i ? BytesView(out.data() + (i - 1) * 32, 32) : BytesView{};
      h.compute({previous, info, BytesView(&counter, 1)}, out.data() + i * 32);
    }
    if (out.size() > length) {
      OPENSSL_cleanse(out.data() + length, out.size() - length);
      out.resize(length);
    }
    return out;
  }

  Bytes aead_seal(BytesView key, BytesView nonce, BytesView aad, BytesView plaintext) const override {
    check_aead_inputs(key, nonce);
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    Bytes out(plaintext.size() + 16);
    int len = 0, fin = 0;
    if (!ctx || EVP_EncryptInit_ex2(ctx.get(), aes_, key.data(), nonce.data(), nullptr) != 1 ||
        (!aad.empty() && EVP_EncryptUpdate(ctx.get(), nullptr, &len, aad.data(), int(aad.size())) != 1) ||
        EVP_EncryptUpdate(ctx.get(), out.data(), &len, plaintext.data(), int(plaintext.size())) != 1 ||
        EVP_EncryptFinal_ex(ctx.get(), out.data() + len, &fin) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, 16, out.data() + plaintext.size()) != 1)
      crypto_fail("AEAD encryption failed");
    return out;
  }

  std::optional<Bytes> aead_open(BytesView key, BytesView nonce, BytesView aad,
                                 BytesView ciphertext) const override {
    check_aead_inputs(key, nonce);
    if (ciphertext.size() < 16) return std::nullopt;
    size_t pt_len = ciphertext.size() - 16;
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    Bytes out(pt_len);
    int len = 0, fin = 0;
    Bytes tag(ciphertext.begin() + static_cast<std::ptrdiff_t>(pt_len), ciphertext.end());
    if (!ctx || EVP_DecryptInit_ex2(ctx.get(), aes_, key.data(), nonce.data(), nullptr) != 1 ||
        (!aad.empty() && EVP_DecryptUpdate(ctx.get(), nullptr, &len, aad.data(), int(aad.size())) != 1) ||
        EVP_DecryptUpdate(ctx.get(), out.data(), &len, ciphertext.data(), int(pt_len)) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, 16, tag.data()) != 1)
      crypto_fail("AEAD decryption failed");
    if (EVP_DecryptFinal_ex(ctx.get(), out.data() + len, &fin) != 1) return std::nullopt;
    return out;
  }

  KeyPair kem_generate() const override {
    KeyPair kp;
    kp.priv = random_bytes(32);
    kp.pub = kem_public_key(kp.priv);
    return kp;
  }

  Bytes kem_public_key(BytesView priv) const override {
    if (priv.size() != 32) crypto_fail("private key has the wrong length");
    Bytes pub(32);
    if (!x25519_base(pub.data(), priv.data())) crypto_fail("invalid private key");
    return pub;
  }

  Bytes dh(BytesView priv, BytesView pub) const override {
    if (priv.size() != 32 || pub.size() != 32) crypto_fail("X25519 key has the wrong length");
    Bytes out(32);
    // Fails on the all-zero result (a low-order peer key).
    if (!x25519(out.data(), priv.data(), pub.data())) crypto_fail("X25519 produced the all-zero value");
    return out;
  }

  Bytes dh(BytesView priv, BytesView, BytesView pub) const override { return dh(priv, pub); }

 public:
  KeyPair signature_generate() const override {
    KeyPair kp;
    kp.priv = random_bytes(32);
    kp.pub = signature_public_key(kp.priv);
    return kp;
  }

#ifdef __EMSCRIPTEN__
  Bytes signature_public_key(BytesView priv) const override {
    return raw_public_of(keys_.get(EVP_PKEY_ED25519, true, priv, 32).get());
  }

  Bytes sign(BytesView priv, BytesView message) const override {
    Pkey sk = keys_.get(EVP_PKEY_ED25519, true, priv, 32);
    MdCtx ctx(EVP_MD_CTX_new());
    Bytes sig(64);
    size_t len = sig.size();
    if (!ctx || EVP_DigestSignInit_ex(ctx.get(), nullptr, nullptr, nullptr, nullptr, sk.get(), nullptr) != 1 ||
        EVP_DigestSign(ctx.get(), sig.data(), &len, message.data(), message.size()) != 1 || len != 64)
      crypto_fail("Ed25519 signing failed");
    return sig;
  }

  bool verify(BytesView pub, BytesView message, BytesView signature) const override {
    if (pub.size() != 32 || signature.size() != 64) return false;
    Pkey pk;
    try {
      pk = keys_.get(EVP_PKEY_ED25519, false, pub, 32);
    } catch (const Error&) {
      return false;
    }
    MdCtx ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestVerifyInit_ex(ctx.get(), nullptr, nullptr, nullptr, nullptr, pk.get(), nullptr) != 1)
      crypto_fail("Ed25519 verification set-up failed");
    return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(), message.size()) == 1;
  }
#else
  Bytes signature_public_key(BytesView priv) const override {
    Bytes secret = keys_.get(priv);
    Bytes pub(secret.end() - crypto_sign_PUBLICKEYBYTES, secret.end());
    secure_zero(secret);
    return pub;
  }

  Bytes sign(BytesView priv, BytesView message) const override {
    Bytes secret = keys_.get(priv);
    Bytes sig(crypto_sign_BYTES);
    int rc = crypto_sign_detached(sig.data(), nullptr, message.data(), message.size(), secret.data());
    secure_zero(secret);
    if (rc != 0) crypto_fail("Ed25519 signing failed");
    return sig;
  }

  bool verify(BytesView pub, BytesView message, BytesView signature) const override {
    if (pub.size() != crypto_sign_PUBLICKEYBYTES || signature.size() != crypto_sign_BYTES) return false;
    return crypto_sign_verify_detached(signature.data(), message.data(), message.size(), pub.data()) == 0;
  }
#endif

 private:
  static void check_aead_inputs(BytesView key, BytesView nonce) {
    if (key.size() != 16 || nonce.size() != 12) crypto_fail("AEAD key or nonce has the wrong length");
  }

  EVP_CIPHER* aes_ = nullptr;
#ifdef __EMSCRIPTEN__
  mutable KeyCache keys_;
#else
  mutable SigningKeyCache keys_;
#endif
};

}  // namespace

RandomSource& system_random() {
  static SystemRandom r;
  return r;
}

Clock& system_clock() {
  static SystemClock c;
  return c;
}

bool suite_supported(uint16_t id) { return id == kSuiteX25519Aes128Sha256Ed25519; }

std::unique_ptr<CipherSuite> make_openssl_suite(uint16_t id, RandomSource& random) {
  if (!suite_supported(id)) return nullptr;
  return std::make_unique<Suite1>(random);
}

const CipherSuite* default_suite(uint16_t id) {
  if (!suite_supported(id)) return nullptr;
  static const std::unique_ptr<CipherSuite> suite = make_openssl_suite(id, system_random());
  return suite.get();
}

}  // namespace mls
