// Primitive test vectors from RFC 5869 (HKDF-SHA256), RFC 7748 (X25519) and RFC 8032 (Ed25519).
#include <gtest/gtest.h>

#include "crypto/suite.h"

namespace mls {
namespace {

// Every test here uses suite 1 from default_suite.
const CipherSuite& suite() { return *default_suite(1); }

struct HkdfCase {
  const char *ikm, *salt, *info;
  size_t length;
  const char *prk, *okm;
};

TEST(Crypto, Rfc5869Hkdf) {
  const HkdfCase cases[] = {
      {"0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", "000102030405060708090a0b0c", "f0f1f2f3f4f5f6f7f8f9", 42,
       "077709362c2e32df0ddc3f0dc47bba6390b6c73bb50f9c3122ec844ad7c2b3e5",
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
      {"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f202122232425262728292a2b2c2d2e2f30313233343536"
       "3738393a3b3c3d3e3f404142434445464748494a4b4c4d4e4f",
       "606162636465666768696a6b6c6d6e6f707172737475767778797a7b7c7d7e7f808182838485868788898a8b8c8d8e8f90919293949596"
       "9798999a9b9c9d9e9fa0a1a2a3a4a5a6a7a8a9aaabacadaeaf",
       "b0b1b2b3b4b5b6b7b8b9babbbcbdbebfc0c1c2c3c4c5c6c7c8c9cacbcccdcecfd0d1d2d3d4d5d6d7d8d9dadbdcdddedfe0e1e2e3e4e5e6"
       "e7e8e9eaebecedeeeff0f1f2f3f4f5f6f7f8f9fafbfcfdfeff",
       82, "06a6b88c5853361a06104c9ceb35b45cef760014904671014a193f40c15fc244",
       "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c59045a99cac7827271cb41c65e590e09da3275600c2f09b"
       "8367793a9aca3db71cc30c58179ec3e87c14c01d5c1f3434f1d87"},
      {"0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", "", "", 42,
       "19ef24a32c717b167f33a91d6f648bdf96596776afdb6377ac434c1c293ccb04",
       "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
  };
  for (const auto& c : cases) {
    // Extract takes the salt first, then the input keying material; its result is expanded with
    // info to the requested length. The third case covers empty salt and info.
    Bytes prk = suite().kdf_extract(from_hex(c.salt), from_hex(c.ikm));
    EXPECT_EQ(to_hex(prk), c.prk);
    EXPECT_EQ(to_hex(suite().kdf_expand(prk, from_hex(c.info), c.length)), c.okm);
  }
}

TEST(Crypto, Rfc7748X25519) {
  // Section 5.2: scalar multiplication of arbitrary u-coordinates.
  struct {
    const char *scalar, *u, *out;
  } mults[] = {
      {"a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4",
       "e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c",
       "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552"},
      {"4b66e9d4d1b4673c5ad22691957d6af5c11b6421e0ea01d42ca4169e7918ba0d",
       "e5210f12786811d3f4b7959d0538ae2c31dbe7106fc03c3efc4cd549c715a493",
       "95cbde9476e8907d7aade45cb4b873f88b595a68799fa152e6f8f7647aac7957"},
  };
  // dh takes the scalar first and the u-coordinate second.
  for (const auto& m : mults) EXPECT_EQ(to_hex(suite().dh(from_hex(m.scalar), from_hex(m.u))), m.out);

  // Section 6.1: Diffie-Hellman.
  Bytes a = from_hex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  Bytes b = from_hex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
  // kem_public_key turns an X25519 private key into its public key.
  Bytes pa = suite().kem_public_key(a), pb = suite().kem_public_key(b);
  EXPECT_EQ(to_hex(pa), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  EXPECT_EQ(to_hex(pb), "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  const char* k = "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742";
  // Both parties must reach the same shared secret.
  EXPECT_EQ(to_hex(suite().dh(a, pb)), k);
  EXPECT_EQ(to_hex(suite().dh(b, pa)), k);

  // A low-order point gives the all-zero value, which must be refused.
  EXPECT_THROW(suite().dh(a, Bytes(32, 0)), Error);
}

// Public keys come from a fixed-base computation; the ladder on u = 9 must agree for any scalar.
TEST(Crypto, X25519PublicKeyMatchesLadder) {
  Bytes base(32, 0);
  base[0] = 9;
  // Edge scalars: all zero, all 0xff, and 0x07 bytes with the top byte 0x80. X25519 clamping
  // changes all three, so the fixed-base path must clamp the same way the ladder does.
  std::vector<Bytes> scalars{Bytes(32, 0), Bytes(32, 0xff), Bytes(32, 0x07)};
  scalars.back()[31] = 0x80;
  // 200 random scalars widen the comparison.
  for (int i = 0; i < 200; ++i) scalars.push_back(suite().random_bytes(32));
  for (const Bytes& s : scalars) EXPECT_EQ(to_hex(suite().kem_public_key(s)), to_hex(suite().dh(s, base))) << to_hex(s);
}

TEST(Crypto, Rfc8032Ed25519) {
  struct {
    const char *secret, *pub, *msg, *sig;
  } cases[] = {
      {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
       "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe2"
       "4655141438e7a100b"},
      {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
       "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302ae"
       "eb00d291612bb0c00"},
      {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
       "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
       "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28"
       "dc027beceea1ec40a"},
  };
  for (const auto& c : cases) {
    Bytes sk = from_hex(c.secret), pk = from_hex(c.pub), msg = from_hex(c.msg), sig = from_hex(c.sig);
    // Ed25519 signing is deterministic, so the produced signature can be compared byte for byte.
    EXPECT_EQ(to_hex(suite().signature_public_key(sk)), c.pub);
    EXPECT_EQ(to_hex(suite().sign(sk, msg)), c.sig);
    EXPECT_TRUE(suite().verify(pk, msg, sig));
    // Flipping one bit of the signature must make verification fail.
    sig[10] ^= 1;
    EXPECT_FALSE(suite().verify(pk, msg, sig));
  }
  // A 31-byte public key has the wrong length and yields false rather than an exception.
  EXPECT_FALSE(suite().verify(Bytes(31, 1), {}, Bytes(64, 0)));
}

TEST(Crypto, AeadRejectsTamperingAndBadSizes) {
  Bytes key(16, 7), nonce(12, 9), aad{1, 2}, pt{3, 4, 5};
  Bytes ct = suite().aead_seal(key, nonce, aad, pt);
  // The ciphertext is the plaintext plus a 16-byte tag.
  EXPECT_EQ(ct.size(), pt.size() + 16);
  EXPECT_EQ(suite().aead_open(key, nonce, aad, ct), pt);
  Bytes tampered = ct;
  tampered.back() ^= 0x80;
  EXPECT_FALSE(suite().aead_open(key, nonce, aad, tampered));
  // Different associated data, or input shorter than a tag, also fails to open.
  EXPECT_FALSE(suite().aead_open(key, nonce, Bytes{}, ct));
  EXPECT_FALSE(suite().aead_open(key, nonce, aad, Bytes(15, 0)));
  // Opening reports failure through its return value, while sealing with a 15-byte key throws.
  EXPECT_THROW(suite().aead_seal(Bytes(15, 0), nonce, aad, pt), Error);
}

// A deterministic source makes key generation reproducible.
class CountingRandom : public RandomSource {
 public:
  // Fills buffers from a running byte counter that wraps after 255, so two instances give equal
  // bytes for the same sequence of requests.
  void fill(std::span<uint8_t> out) override {
    for (auto& b : out) b = next_++;
  }

 private:
  uint8_t next_ = 0;
};

TEST(Crypto, InjectedRandomSourceDrivesKeyGeneration) {
  CountingRandom r1, r2;
  auto s1 = make_openssl_suite(1, r1), s2 = make_openssl_suite(1, r2);
  // Each suite draws from its own counter in the same order, so the generated keys match.
  EXPECT_EQ(s1->signature_generate().pub, s2->signature_generate().pub);
  EXPECT_EQ(s1->kem_generate().priv, s2->kem_generate().priv);
  // Suite 2 yields nullptr here.
  EXPECT_EQ(make_openssl_suite(2, r1), nullptr);
}

}  // namespace
}  // namespace mls
