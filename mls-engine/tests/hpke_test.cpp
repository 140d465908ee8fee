// RFC 9180 appendix A.1 (DHKEM(X25519, HKDF-SHA256), HKDF-SHA256, AES-128-GCM), base mode.
#include <gtest/gtest.h>

#include "crypto/labeled.h"
#include "hpke/hpke.h"

namespace mls {
namespace {

// Checks HPKE base mode for suite 1 against fixed vectors, then against itself. Fixed input keying
// material must derive the listed key pairs. A sender context built from the fixed ephemeral
// private key must reproduce the listed key, base nonce, exporter secret and ciphertexts. A
// receiver context, set up from enc and the recipient private key, opens every message in step
// with the sender. Single-shot seal/open and the labeled encrypt/decrypt wrappers are then
// round-tripped with fresh keys and made to fail on a wrong info, private key or label.
const CipherSuite& suite() { return *default_suite(1); }

// All inputs and expected outputs are hex; tests decode with from_hex and compare through to_hex,
// so matches rely on to_hex producing the same lowercase form.
const char* kInfo = "4f6465206f6e2061204772656369616e2055726e";
const char* kIkmE = "7268600d403fce431561aef583ee1613527cff655c1343f29812e66706df3234";
const char* kIkmR = "6db9df30aa07dd42ee5e8181afdb977e538f5e1fec8a06223f33f7013e525037";
const char* kSkE = "52c4a758a802cd8b936eceea314432798d5baf2d7e9235dc084ab1b9cfa2f736";
const char* kPkE = "37fda3567bdbd628e88668c3c8d7e97d1d1253b6d4ea6d44c150f741f1bf4431";
const char* kSkR = "4612c550263fc8ad58375df3f557aac531d26850903e55a9f23f21d8534e8ac8";
const char* kPkR = "3948cfe0ad1ddb695d780e59077195da6c56506b027329794ab02bca80815c4d";
const char* kPt = "4265617574792069732074727574682c20747275746820626561757479";

// One sealed message: the sequence number it must be sealed at, its AAD and the expected
// ciphertext including the tag.
struct Encryption {
  uint64_t seq;
  const char *aad, *ct;
};
// Entries are sparse but ascending; the test seals filler messages for the numbers in between (3,
// and 5 to 254) so both counters reach each listed one.
const Encryption kEncryptions[] = {
    {0, "436f756e742d30", "f938558b5d72f1a23810b4be2ab4f84331acc02fc97babc53a52ae8218a355a96d8770ac83d07bea87e13c512a"},
    {1, "436f756e742d31", "af2d7e9ac9ae7e270f46ba1f975be53c09f8d875bdc8535458c2494e8a6eab251c03d0c22a56b8ca42c2063b84"},
    {2, "436f756e742d32", "498dfcabd92e8acedc281e85af1cb4e3e31c7dc394a1ca20e173cb72516491588d96a19ad4a683518973dcc180"},
    {4, "436f756e742d34", "583bd32bc67a5994bb8ceaca813d369bca7b2a42408cddef5e22f880b631215a09fc0012bc69fccaa251c0246d"},
    {255, "436f756e742d323535",
     "7175db9717964058640a3a11fb9007941a5d1757fda1a6935c805c21af32505bf106deefec4a49ac38d71c9e0a"},
    {256, "436f756e742d323536",
     "957f9800542b0b8891badb026d79cc54597cb2d225b54c00c5238c25d05c30e3fbeda97d2e0e1aba483a2df9f2"},
};

TEST(Hpke, DeriveKeyPair) {
  // derive_key_pair is checked as a pure function of the IKM: the same bytes must give exactly the
  // listed private and public keys.
  auto e = hpke::derive_key_pair(suite(), from_hex(kIkmE));
  EXPECT_EQ(to_hex(e.priv), kSkE);
  EXPECT_EQ(to_hex(e.pub), kPkE);
  auto r = hpke::derive_key_pair(suite(), from_hex(kIkmR));
  EXPECT_EQ(to_hex(r.priv), kSkR);
  EXPECT_EQ(to_hex(r.pub), kPkR);
}

TEST(Hpke, BaseModeContextMatchesVectors) {
  // Supplying the ephemeral private key instead of generating one is what makes enc and every
  // derived value reproducible; for X25519, enc is the ephemeral public key.
  auto s = hpke::setup_base_s_with_ephemeral(suite(), from_hex(kPkR), from_hex(kInfo), from_hex(kSkE));
  EXPECT_EQ(to_hex(s.enc), kPkE);
  EXPECT_EQ(to_hex(s.context.key()), "4531685d41d65f03dc48f6b8302c05b0");
  EXPECT_EQ(to_hex(s.context.base_nonce()), "56d890e5accaaf011cff4b7d");
  EXPECT_EQ(to_hex(s.context.exporter_secret()), "45fa57b0b4bb2bfac11df3b8b598214d8dbc7b670ba73d20be92ef4f57cc53d9");

  // The receiver builds its own context from enc and its private key; equal keys show both sides
  // ran the same key schedule.
  auto r = hpke::setup_base_r(suite(), s.enc, from_hex(kSkR), from_hex(kInfo));
  EXPECT_EQ(r.key(), s.context.key());

  // Walk both contexts through the sequence numbers, checking the listed ones.
  Bytes pt = from_hex(kPt);
  // Number of messages both contexts have processed, which is also the next sequence number the
  // sender will use.
  uint64_t seq = 0;
  for (const auto& e : kEncryptions) {
    // Fillers advance both contexts; the receiver must open each one or its nonce would fall
    // behind the sender's. Example: after entry 2, seq is 3, so one filler is sealed before entry
    // 4.
    for (; seq < e.seq; ++seq) {
      auto ct = s.context.seal({}, pt);
      ASSERT_TRUE(r.open({}, ct));
    }
    Bytes ct = s.context.seal(from_hex(e.aad), pt);
    EXPECT_EQ(to_hex(ct), e.ct) << "sequence " << e.seq;
    EXPECT_EQ(r.open(from_hex(e.aad), ct), pt);
    // Counts the listed message just sealed, so the next filler loop starts right after it.
    ++seq;
  }

  // Exporter checks from the receiver side: each context, the empty one included, must give the
  // listed 32-byte secret.
  struct {
    const char *ctx, *value;
  } exports[] = {
      {"", "3853fe2b4035195a573ffc53856e77058e15d9ea064de3e59f4961d0095250ee"},
      {"00", "2e8f0b54673c7029649d4eb9d5e33bf1872cf76d623ff164ac185da9e88c21a5"},
      {"54657374436f6e74657874", "e9e43065102c3836401bed8c3c3c75ae46be1639869391d62c61f1ec7af54931"},
  };
  for (const auto& x : exports) EXPECT_EQ(to_hex(r.export_secret(from_hex(x.ctx), 32)), x.value);
}

// Fresh keys with no vectors. open_base reports failure as a value that tests false rather than
// throwing, both for a changed info and for a different private key.
TEST(Hpke, SingleShotRoundTripAndFailure) {
  auto kp = suite().kem_generate();
  Bytes info{1, 2, 3}, aad{4}, pt(100, 0x5a);
  auto ct = hpke::seal_base(suite(), kp.pub, info, aad, pt);
  EXPECT_EQ(hpke::open_base(suite(), ct.kem_output, kp.priv, info, aad, ct.ciphertext), pt);
  EXPECT_FALSE(hpke::open_base(suite(), ct.kem_output, kp.priv, Bytes{9}, aad, ct.ciphertext));
  auto other = suite().kem_generate();
  EXPECT_FALSE(hpke::open_base(suite(), ct.kem_output, other.priv, info, aad, ct.ciphertext));

  // The labeled form binds the label.
  auto lct = encrypt_with_label(suite(), kp.pub, "UpdatePathNode", Bytes{7}, pt);
  EXPECT_EQ(decrypt_with_label(suite(), kp.priv, "UpdatePathNode", Bytes{7}, lct.kem_output, lct.ciphertext), pt);
  // The labeled decrypt reports failure by throwing Error instead, so a package sealed under one
  // label cannot be opened under another.
  EXPECT_THROW(decrypt_with_label(suite(), kp.priv, "Welcome", Bytes{7}, lct.kem_output, lct.ciphertext), Error);
}

}  // namespace
}  // namespace mls
