/*
 * Exercises key package creation and validation for suite 1. create_key_package is given
 * parameters from params_for, and its output must validate against a group_check. It must
 * round-trip through encode and decode, and its init and leaf encryption keys must match the
 * returned private keys. Each single change, re-signed wherever it must get past the signature
 * checks, must make validate_key_package throw. Further tests cover tolerance of unknown and
 * GREASE values, exactly one GREASE entry per listed field from add_grease and grease_extension,
 * and rejection of duplicate extension types.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "crypto/suite.h"
#include "messages/grease.h"
#include "messages/key_package.h"

namespace mls {
namespace {

const CipherSuite& suite1() { return *default_suite(1); }

// Valid baseline: a basic credential, the caller's signing key pair, and a lifetime from 1000 to
// 1000 plus 90 days, counted in seconds.
KeyPackageParams params_for(const KeyPair& signer) {
  KeyPackageParams p;
  p.credential = Credential::basic(to_bytes("alice"));
  p.signature_priv = signer.priv;
  p.signature_pub = signer.pub;
  p.lifetime = {1000, 1000 + 90 * 86400};
  return p;
}

// Expects suite 1; the clock stays null unless a case supplies one, which only the expiry case
// does.
KeyPackageCheck group_check(const Clock* clock = nullptr) {
  KeyPackageCheck c;
  c.cipher_suite = 1;
  c.clock = clock;
  return c;
}

TEST(KeyPackage, CreatedPackageValidatesAndRoundTrips) {
  const KeyPair signer = suite1().signature_generate();
  const KeyPackageBundle b = create_key_package(suite1(), params_for(signer));
  EXPECT_NO_THROW(validate_key_package(suite1(), b.key_package, group_check()));
  EXPECT_EQ(suite1().kem_public_key(b.init_priv), b.key_package.init_key);
  EXPECT_EQ(suite1().kem_public_key(b.encryption_priv), b.key_package.leaf_node.encryption_key);

  // Equality after decoding shows the encoding loses nothing. The ref is hash_size long, and a
  // second package built from the same parameters must get a different ref.
  const KeyPackage back = decode_all(b.key_package.encode(), [](Reader& r) { return KeyPackage::decode(r); });
  EXPECT_EQ(back, b.key_package);
  EXPECT_EQ(back.ref(suite1()).size(), suite1().hash_size());
  const KeyPackageBundle other = create_key_package(suite1(), params_for(signer));
  EXPECT_NE(other.key_package.ref(suite1()), back.ref(suite1()));
}

TEST(KeyPackage, ValidationRejects) {
  const KeyPair signer = suite1().signature_generate();
  const KeyPackageBundle b = create_key_package(suite1(), params_for(signer));
  // Re-signs the leaf and then the package, in that order, because the package signature must
  // cover the final leaf. This way only the altered field itself can cause rejection.
  auto resign = [&](KeyPackage& kp) {
    kp.leaf_node.sign(suite1(), signer.priv, {}, LeafIndex(0));
    kp.sign(suite1(), signer.priv);
  };
  // One day after the 90-day lifetime set by params_for ends.
  FixedClock later(1000 + 91 * 86400);
  struct Case {
    const char* name;
    std::function<void(KeyPackage&, KeyPackageCheck&)> alter;
  };
  const Case cases[] = {
      {"other cipher suite", [](KeyPackage&, KeyPackageCheck& c) { c.cipher_suite = 2; }},
      {"other version",
       [&](KeyPackage& kp, KeyPackageCheck&) {
         // Only the package is re-signed because the leaf is unchanged, so the version value alone
         // must be rejected.
         kp.version = 2;
         kp.sign(suite1(), signer.priv);
       }},
      {"expired", [&](KeyPackage&, KeyPackageCheck& c) { c.clock = &later; }},
      {"lifetime too long", [](KeyPackage&, KeyPackageCheck& c) { c.max_lifetime = 30 * 86400; }},
      {"tampered package", [](KeyPackage& kp, KeyPackageCheck&) { kp.extensions.set(3, {}); }},
      {"tampered leaf", [](KeyPackage& kp, KeyPackageCheck&) { kp.leaf_node.credential.identity.push_back('!'); }},
      {"init key equals leaf key",
       [&](KeyPackage& kp, KeyPackageCheck&) {
         kp.init_key = kp.leaf_node.encryption_key;
         resign(kp);
       }},
      {"leaf source not key_package",
       [&](KeyPackage& kp, KeyPackageCheck&) {
         kp.leaf_node.source = LeafNodeSource::update;
         resign(kp);
       }},
      {"unlisted leaf extension",
       [&](KeyPackage& kp, KeyPackageCheck&) {
         // 0x0a0a counts as GREASE (see the Grease test), but the leaf does not list it in its
         // capabilities, and a leaf's own extensions must be listed.
         kp.leaf_node.extensions.set(0x0a0a, {});
         resign(kp);
       }},
      {"unlisted credential type",
       [&](KeyPackage& kp, KeyPackageCheck&) {
         // The list now lacks basic, the type of the leaf's own credential.
         kp.leaf_node.capabilities.credentials = {credential_type::x509};
         resign(kp);
       }},
  };
  for (const auto& c : cases) {
    // Each case starts from an untouched copy of the package and a fresh check, so changes never
    // accumulate across cases.
    KeyPackage kp = b.key_package;
    KeyPackageCheck check = group_check();
    c.alter(kp, check);
    EXPECT_THROW(validate_key_package(suite1(), kp, check), Error) << c.name;
  }
}

// Peers put GREASE values and extensions we do not know into their key packages; only the leaf's
// own extensions have to be listed in its capabilities.
TEST(KeyPackage, UnknownKeyPackageExtensionsAndGreaseAreAccepted) {
  const KeyPair signer = suite1().signature_generate();
  KeyPackageParams p = params_for(signer);
  add_grease(suite1(), p.capabilities, p.leaf_extensions);
  p.extensions.set(0xbaba, {1, 2, 3});  // GREASE, possibly not the one listed
  p.extensions.set(0xf123, {4});        // private use, not listed
  p.capabilities.cipher_suites.push_back(0x7777);
  p.capabilities.proposals.push_back(0xf000);
  p.capabilities.credentials.push_back(0xf001);
  const KeyPackageBundle b = create_key_package(suite1(), p);
  EXPECT_NO_THROW(validate_key_package(suite1(), b.key_package, group_check()));
}

TEST(Grease, OwnKeyPackagesCarryGreaseInEveryListedField) {
  const KeyPair signer = suite1().signature_generate();
  // Repeated 20 times; every run must pass the same checks.
  for (int i = 0; i < 20; ++i) {
    KeyPackageParams p = params_for(signer);
    add_grease(suite1(), p.capabilities, p.leaf_extensions);
    // Built after add_grease, so it receives capabilities that already hold GREASE values.
    const Extension e = grease_extension(suite1(), p.capabilities);
    p.extensions.set(e.type, e.data);
    const KeyPackageBundle b = create_key_package(suite1(), p);
    const Capabilities& caps = b.key_package.leaf_node.capabilities;
    // Each of the four capability lists must hold exactly one GREASE value, neither missing nor
    // duplicated.
    for (const auto* list : {&caps.cipher_suites, &caps.extensions, &caps.proposals, &caps.credentials})
      EXPECT_EQ(std::count_if(list->begin(), list->end(), is_grease), 1);
    // What the client actually supports is still there.
    EXPECT_EQ(caps.cipher_suites.front(), kSuiteX25519Aes128Sha256Ed25519);
    EXPECT_TRUE(caps.supports_credential(credential_type::basic));
    // The leaf carries exactly one extension, the GREASE one, and the package carries exactly one
    // non-empty GREASE extension.
    ASSERT_EQ(b.key_package.leaf_node.extensions.items().size(), 1u);
    EXPECT_TRUE(is_grease(b.key_package.leaf_node.extensions.items()[0].type));
    ASSERT_EQ(b.key_package.extensions.items().size(), 1u);
    EXPECT_TRUE(is_grease(b.key_package.extensions.items()[0].type));
    EXPECT_FALSE(b.key_package.extensions.items()[0].data.empty());
    EXPECT_NO_THROW(validate_key_package(suite1(), b.key_package, group_check()));
  }
  int grease = 0;
  // The counter is 32-bit so the loop can pass 0xFFFF and end; a 16-bit counter would wrap to 0.
  // Exactly 15 values qualify: the two bytes are equal, each ends in the nibble a, and 0xfafa is
  // excluded.
  for (uint32_t v = 0; v <= 0xFFFF; ++v) grease += is_grease(static_cast<uint16_t>(v));
  EXPECT_EQ(grease, 15);
  EXPECT_TRUE(is_grease(0x0a0a) && is_grease(0xeaea) && !is_grease(0xfafa) && !is_grease(0x0a1a));
}

TEST(ExtensionList, RejectsDuplicateTypes) {
  // Two entries that share one type must be rejected both when decoded from the wire and when
  // built in memory.
  const Bytes wire = {0x08, 0x00, 0x0a, 0x01, 0x01, 0x00, 0x0a, 0x01, 0x02};
  EXPECT_THROW(decode_all(wire, [](Reader& r) { return ExtensionList::decode(r); }), Error);
  EXPECT_THROW(ExtensionList({Extension{5, {}}, Extension{5, {1}}}), Error);
}

}  // namespace
}  // namespace mls
