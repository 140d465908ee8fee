/*
 * Parses minisign public-key and signature texts into fixed-size byte arrays and verifies a
 * message against them with libsodium. Both parsers first normalise the input through file_text,
 * split it with lines_of, base64-decode the payload line and slice it at fixed offsets.
 * Verification checks the key id, then the Ed25519 signature over the message (or over its BLAKE2b
 * digest when prehashed), then the global signature over the signature bytes plus the trusted
 * comment. The text overload chains the two parsers into that check.
 */
#include "minisign.h"

#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "base64.h"

namespace halvane {

namespace {

// Upper bound on key or signature text, checked before any decoding so the base64 work stays
// small.
constexpr size_t kMaxText = 4096;
constexpr std::string_view kUntrusted = "untrusted comment:";
constexpr std::string_view kTrusted = "trusted comment: ";

// Returns false so callers can write fail(...), std::nullopt in one return expression; a null
// error pointer just drops the message.
bool fail(std::string* error, const char* text) {
  if (error) *error = text;
  return false;
}

// The file text itself, or the file text decoded from base64 (surrounding whitespace ignored).
std::optional<std::string> file_text(std::string_view text) {
  if (text.size() > kMaxText) return std::nullopt;
  // Text that starts with the untrusted-comment line is taken as it is. Anything else must be
  // base64 whose decoded form starts with that line; it is trimmed of surrounding whitespace
  // before decoding.
  if (text.substr(0, kUntrusted.size()) == kUntrusted) return std::string(text);
  auto first = text.find_first_not_of(" \t\r\n");
  auto last = text.find_last_not_of(" \t\r\n");
  // For all-whitespace input both ends are npos, and the length arithmetic below would be
  // meaningless.
  if (first == std::string_view::npos) return std::nullopt;
  auto decoded = base64_decode(text.substr(first, last - first + 1));
  if (!decoded || decoded->substr(0, kUntrusted.size()) != kUntrusted) return std::nullopt;
  return decoded;
}

// Splits on "\n" and strips one trailing "\r" per line, so CRLF files parse. Trailing empty lines
// are dropped, so "a\nb\n\n" gives two lines, but an empty line in the middle is kept and counts.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  return lines;
}

template <size_t N>
void copy_to(std::array<uint8_t, N>& out, std::string_view bytes) {
  // Copies exactly N bytes; the length checks before each call guarantee the view holds at least
  // N.
  std::memcpy(out.data(), bytes.data(), N);
}

bool sodium_ready() {
  // sodium_init runs once through the function-local static, and later calls reuse that first
  // result, including a failure.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

}  // namespace

std::optional<MinisignPublicKey> parse_minisign_public_key(std::string_view text, std::string* error) {
  auto file = file_text(text);
  if (!file) return fail(error, "the public key is not a minisign public key"), std::nullopt;
  auto lines = lines_of(*file);
  // Exactly two lines: the comment line and the base64 key line.
  if (lines.size() != 2) return fail(error, "the public key is not a minisign public key"), std::nullopt;
  auto raw = base64_decode(lines[1]);
  // 42 bytes = 2 algorithm bytes + 8 key id bytes + 32 Ed25519 key bytes, sliced at offsets 0, 2
  // and 10 below.
  if (!raw || raw->size() != 42) return fail(error, "the public key has an invalid length"), std::nullopt;
  if (raw->substr(0, 2) != "Ed") return fail(error, "the public key is not an Ed25519 key"), std::nullopt;
  MinisignPublicKey key;
  copy_to(key.key_id, std::string_view(*raw).substr(2, 8));
  copy_to(key.key, std::string_view(*raw).substr(10, 32));
  return key;
}

std::optional<MinisignSignature> parse_minisign_signature(std::string_view text, std::string* error) {
  auto file = file_text(text);
  if (!file) return fail(error, "the signature is not a minisign signature"), std::nullopt;
  auto lines = lines_of(*file);
  // Four lines: untrusted comment, signature payload, trusted comment, global signature.
  if (lines.size() != 4 || lines[2].substr(0, kTrusted.size()) != kTrusted) {
    return fail(error, "the signature is not a minisign signature"), std::nullopt;
  }
  auto raw = base64_decode(lines[1]);
  // 74 bytes = 2 algorithm bytes + 8 key id bytes + 64 signature bytes.
  if (!raw || raw->size() != 74) return fail(error, "the signature has an invalid length"), std::nullopt;
  MinisignSignature sig;
  const std::string_view alg = std::string_view(*raw).substr(0, 2);
  if (alg == "ED") {
    sig.prehashed = true;
  } else if (alg != "Ed") {
    return fail(error, "the signature uses an unknown algorithm"), std::nullopt;
  }
  copy_to(sig.key_id, std::string_view(*raw).substr(2, 8));
  copy_to(sig.signature, std::string_view(*raw).substr(10, 64));
  // Stored without the "trusted comment: " prefix, which is the form appended to the signature for
  // the global check.
  sig.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  auto global = base64_decode(lines[3]);
  if (!global || global->size() != 64) return fail(error, "the signature has an invalid length"), std::nullopt;
  copy_to(sig.global_signature, *global);
  return sig;
}

std::optional<std::string> minisign_verify(std::string_view message, const MinisignSignature& sig,
                                           const MinisignPublicKey& key) {
  if (!sodium_ready()) return "the signature library failed to start";
  // Cheap check before any crypto: a signature made by another key fails here rather than as a bad
  // signature.
  if (sig.key_id != key.key_id) return "the signature was made with another key";
  std::array<uint8_t, crypto_generichash_BYTES_MAX> digest{};
  const unsigned char* signed_bytes = reinterpret_cast<const unsigned char*>(message.data());
  size_t signed_size = message.size();
  // Prehashed ("ED") signatures sign the 64-byte BLAKE2b digest, so the bytes checked switch from
  // the message to the digest.
  if (sig.prehashed) {
    crypto_generichash(digest.data(), digest.size(), signed_bytes, signed_size, nullptr, 0);
    signed_bytes = digest.data();
    signed_size = digest.size();
  }
  if (crypto_sign_verify_detached(sig.signature.data(), signed_bytes, signed_size, key.key.data()) != 0) {
    return "the signature does not match the file";
  }
  // The global signature covers the 64 signature bytes followed by the trusted comment. Editing
  // the comment line alone breaks this second check even when the first one passes.
  std::string global(sig.signature.begin(), sig.signature.end());
  global += sig.trusted_comment;
  if (crypto_sign_verify_detached(sig.global_signature.data(), reinterpret_cast<const unsigned char*>(global.data()),
                                  global.size(), key.key.data()) != 0) {
    return "the signature's trusted comment was altered";
  }
  return std::nullopt;
}

std::optional<std::string> minisign_verify(std::string_view message, std::string_view signature_text,
                                           std::string_view public_key_text) {
  std::string error;
  // The key is parsed first, so when both texts are malformed the key's error is the one returned.
  auto key = parse_minisign_public_key(public_key_text, &error);
  if (!key) return error;
  auto sig = parse_minisign_signature(signature_text, &error);
  if (!sig) return error;
  return minisign_verify(message, *sig, *key);
}

}  // namespace halvane
