/*
 * Tests minisign verification against fixture files: a release archive, two public keys, and
 * signatures in prehashed and legacy forms. minisign_verify returns nullopt on success or a
 * message naming the first problem found. The helpers build damaged inputs, either by flipping one
 * bit or by replacing one line of the text format.
 */
#include "core/minisign.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "core/base64.h"
#include "update_fixtures.h"

namespace halvane {
namespace {

using test_support::update_fixture;

// XOR with 0x01 flips the lowest bit of one byte; s is a copy, so the caller's string stays
// intact.
std::string flip(std::string s, size_t at) {
  s[at] = static_cast<char>(s[at] ^ 0x01);
  return s;
}

// Replaces the line `index` of a signature file.
std::string with_line(const std::string& file, int index, const std::string& line) {
  // Each line is written back ending in "\n", even the last one if the input lacked it. An index
  // past the end returns a copy. Example: "a\nb\n" with index 1 and "X" gives "a\nX\n".
  std::string out;
  size_t start = 0;
  for (int i = 0; start <= file.size(); ++i) {
    size_t end = file.find('\n', start);
    if (end == std::string::npos) end = file.size();
    // Stops once a final newline has been consumed, so no extra empty line is added.
    if (start == file.size()) break;
    out += (i == index ? line : file.substr(start, end - start)) + "\n";
    start = end + 1;
  }
  return out;
}

TEST(Minisign, VerificationTable) {
  const std::string file = update_fixture("release.tar.gz");
  const std::string key_a = update_fixture("key-a.pub");
  const std::string key_b = update_fixture("key-b.pub");
  const std::string prehashed = update_fixture("release.tar.gz.minisig");
  const std::string legacy = update_fixture("release.tar.gz.legacy.minisig");
  const std::string by_b = update_fixture("release.tar.gz.key-b.minisig");
  ASSERT_FALSE(file.empty());
  ASSERT_EQ(base64_encode(key_a).size(), 152u);
  // line1 is the start of the second line, the signature line. raw_signature is its decoded bytes,
  // which the unknown-algorithm case changes in its first two bytes.
  const size_t line1 = prehashed.find('\n') + 1;
  const std::string raw_signature = *base64_decode(prehashed.substr(line1, prehashed.find('\n', line1) - line1));

  struct Case {
    const char* name;
    std::string message, signature, key;
    std::optional<std::string> error;
  };
  const Case cases[] = {
      {"prehashed", file, prehashed, key_a, std::nullopt},
      {"legacy", file, legacy, key_a, std::nullopt},
      {"both as base64 text", file, base64_encode(prehashed), base64_encode(key_a), std::nullopt},
      {"another key signed it", file, by_b, key_a, "the signature was made with another key"},
      {"checked against another key", file, prehashed, key_b, "the signature was made with another key"},
      {"flipped byte in the file", flip(file, file.size() / 2), prehashed, key_a, "the signature does not match the file"},
      {"flipped byte in the legacy file", flip(file, 0), legacy, key_a, "the signature does not match the file"},
      {"truncated file", file.substr(0, file.size() - 1), prehashed, key_a, "the signature does not match the file"},
      {"empty file", "", legacy, key_a, "the signature does not match the file"},
      {"altered trusted comment", file, with_line(prehashed, 2, "trusted comment: halvane fixturE"), key_a,
       "the signature's trusted comment was altered"},
      {"truncated signature", file, prehashed.substr(0, prehashed.size() / 2), key_a,
       "the signature is not a minisign signature"},
      {"missing signature", file, "", key_a, "the signature is not a minisign signature"},
      {"garbage signature", file, "not a signature", key_a, "the signature is not a minisign signature"},
      {"unknown algorithm", file, with_line(prehashed, 1, base64_encode("Xx" + raw_signature.substr(2))), key_a,
       "the signature uses an unknown algorithm"},
      {"missing key", file, prehashed, "", "the public key is not a minisign public key"},
      {"short key", file, prehashed, with_line(key_a, 1, "RWSCMvRkZtxVNM62"), "the public key has an invalid length"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(minisign_verify(c.message, c.signature, c.key), c.error) << c.name;
  }
}

// Parsing reports which form was used. It gives the same key id as the matching key and returns
// the trusted comment without its prefix.
TEST(Minisign, ParsesBothForms) {
  auto prehashed = parse_minisign_signature(update_fixture("release.tar.gz.minisig"));
  auto legacy = parse_minisign_signature(update_fixture("release.tar.gz.legacy.minisig"));
  auto key = parse_minisign_public_key(update_fixture("key-a.pub"));
  ASSERT_TRUE(prehashed && legacy && key);
  EXPECT_TRUE(prehashed->prehashed);
  EXPECT_FALSE(legacy->prehashed);
  EXPECT_EQ(prehashed->key_id, key->key_id);
  EXPECT_EQ(prehashed->trusted_comment, "halvane fixture");
}

}  // namespace
}  // namespace halvane
