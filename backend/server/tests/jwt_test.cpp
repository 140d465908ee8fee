/*
 * Tests HS256 signing and verification through jwt::sign and jwt::verify, passing the current time
 * explicitly so that expiry is deterministic. The rejection test forges tokens from a good one by
 * swapping its header, payload or signature. It then checks that each forged token yields an
 * error, and that expired is set only for the expiry case.
 */
#include <gtest/gtest.h>

#include "jwt.hpp"
#include "util.hpp"

using namespace halvane;

TEST(Jwt, SignedTokensVerifyAndCarryTheirClaims) {
  nlohmann::json claims = {{"sub", "u1"}, {"role", "authenticated"}, {"exp", 2000}};
  std::string t = jwt::sign(claims, "secret");
  // now 1000 is before exp 2000, so the token is still live.
  auto v = jwt::verify(t, "secret", 1000);
  ASSERT_TRUE(v.error.empty()) << v.error;
  EXPECT_EQ(v.claims["sub"], "u1");
  EXPECT_EQ(v.claims["role"], "authenticated");
}

// A known HS256 vector: header {"alg":"HS256","typ":"JWT"}, payload {"sub":"1234567890","name":"John Doe","iat":1516239022},
// secret "your-256-bit-secret".
TEST(Jwt, AcceptsAStandardVector) {
  const std::string t =
      "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9.eyJzdWIiOiIxMjM0NTY3ODkwIiwibmFtZSI6IkpvaG4gRG9lIiwiaWF0IjoxNTE2MjM5MDIyfQ."
      "SflKxwRJSMeKKF2QT4fwpMeJf36POk6yJV_adQssw5c";
  // The payload has no exp claim, so verify accepts it at this now.
  auto v = jwt::verify(t, "your-256-bit-secret", 1700000000);
  ASSERT_TRUE(v.error.empty()) << v.error;
  EXPECT_EQ(v.claims["name"], "John Doe");
}

TEST(Jwt, RejectsTamperingExpiryAndOtherAlgorithms) {
  std::string good = jwt::sign({{"role", "anon"}, {"exp", 2000}}, "secret");
  size_t dot = good.find('.');
  std::string forged_payload = base64url_encode(R"({"role":"service_role","exp":2000})");
  // The header and the original signature are kept around a payload claiming service_role; rfind
  // keeps the final dot. Only the signature check can catch this token.
  std::string tampered = good.substr(0, dot + 1) + forged_payload + good.substr(good.rfind('.'));
  std::string none_alg = base64url_encode(R"({"alg":"none","typ":"JWT"})") + "." +
                         base64url_encode(R"({"role":"service_role"})") + ".";
  // good.substr(dot) keeps the payload and the HS256 signature, now behind a header naming HS512.
  std::string hs_with_other_alg = base64url_encode(R"({"alg":"HS512","typ":"JWT"})") + good.substr(dot);
  std::string other_signature = good;
  // Changing one character keeps the length and the base64url alphabet, so the token fails on its
  // signature, not its shape.
  char& flipped = other_signature[other_signature.size() - 5];  // same length, another signature
  flipped = flipped == 'A' ? 'B' : 'A';
  struct Case {
    std::string token, secret;
    int64_t now;
    bool expired;
  };
  // Only the expiry case sets expired, since exp 2000 at now 2000 is already past. The rest fail
  // on header, signature, secret or token shape.
  const Case cases[] = {
      {tampered, "secret", 1000, false},
      {other_signature, "secret", 1000, false},
      {good, "other-secret", 1000, false},
      {good, "secret", 2000, true},  // exp is exclusive
      {none_alg, "secret", 1000, false},
      {hs_with_other_alg, "secret", 1000, false},
      {"not-a-token", "secret", 1000, false},
      {"a.b.c.d", "secret", 1000, false},
      {"", "secret", 1000, false},
  };
  // Each case follows a good check of `good`, which the thread then remembers.
  for (const auto& c : cases) {
    ASSERT_TRUE(jwt::verify(good, "secret", 1000).error.empty());
    auto v = jwt::verify(c.token, c.secret, c.now);
    EXPECT_FALSE(v.error.empty()) << c.token;
    EXPECT_EQ(v.expired, c.expired) << c.token;
  }
}
