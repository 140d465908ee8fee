// minisign public keys and signatures, verified with libsodium (Ed25519; BLAKE2b-512 for prehashed
// signatures). Both the key and the signature may be given as their file text or as base64 of it.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace halvane {

struct MinisignPublicKey {
  std::array<uint8_t, 8> key_id{};
  std::array<uint8_t, 32> key{};
};

struct MinisignSignature {
  bool prehashed = false;  // "ED": the signature covers BLAKE2b-512 of the file
  std::array<uint8_t, 8> key_id{};
  std::array<uint8_t, 64> signature{};
  std::string trusted_comment;
  std::array<uint8_t, 64> global_signature{};  // over signature || trusted comment
};

// Parse errors and verification failures are texts (`error`, or the returned text).
std::optional<MinisignPublicKey> parse_minisign_public_key(std::string_view text, std::string* error = nullptr);
std::optional<MinisignSignature> parse_minisign_signature(std::string_view text, std::string* error = nullptr);

// Nothing when `message` carries a valid signature of `key`; otherwise why not.
std::optional<std::string> minisign_verify(std::string_view message, const MinisignSignature& signature,
                                           const MinisignPublicKey& key);

// Parses key and signature, then verifies.
std::optional<std::string> minisign_verify(std::string_view message, std::string_view signature_text,
                                           std::string_view public_key_text);

}  // namespace halvane
