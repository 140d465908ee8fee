/*
 * Standard base64 with '=' padding over raw bytes. Encoding packs each 3 input bytes into 4
 * characters. Decoding is strict: it returns nullopt when the length is not a multiple of 4, when
 * a character is outside the alphabet, or when '=' appears anywhere but the last one or two places
 * of the final group.
 */
#include "base64.h"

#include <array>
#include <cstdint>

namespace halvane {

namespace {
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Built at compile time. Each of the 64 alphabet characters maps to its index, and every other
// byte maps to -1, which marks it invalid for decoding.
constexpr std::array<int8_t, 256> decode_table() {
  std::array<int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int8_t>(i);
  return t;
}
constexpr auto kDecode = decode_table();
}  // namespace

std::string base64_encode(std::string_view bytes) {
  std::string out;
  // Rounds up to whole 4-character groups, e.g. 4 bytes reserve 8 characters.
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t n = (uint8_t(bytes[i]) << 16) | (uint8_t(bytes[i + 1]) << 8) | uint8_t(bytes[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out.push_back(kAlphabet[(n >> s) & 63]);
  }
  // One leftover byte gives two characters plus "==", e.g. "M" encodes to "TQ==". Two leftover
  // bytes give three characters plus a single "=".
  if (size_t rest = bytes.size() - i) {
    uint32_t n = uint8_t(bytes[i]) << 16;
    if (rest == 2) n |= uint8_t(bytes[i + 1]) << 8;
    out.push_back(kAlphabet[(n >> 18) & 63]);
    out.push_back(kAlphabet[(n >> 12) & 63]);
    out.push_back(rest == 2 ? kAlphabet[(n >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

std::optional<std::string> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    int pad = 0;
    uint32_t n = 0;
    for (size_t j = 0; j < 4; ++j) {
      unsigned char c = static_cast<unsigned char>(text[i + j]);
      // '=' is accepted only in the third or fourth place of the final group. It still shifts in
      // six zero bits so the decoded bytes stay aligned.
      if (c == '=' && last && j >= 2) {
        ++pad;
        n <<= 6;
        continue;
      }
      // A data character after padding is rejected, e.g. "ab=c".
      if (pad || kDecode[c] < 0) return std::nullopt;
      n = (n << 6) | static_cast<uint32_t>(kDecode[c]);
    }
    // Padding drops trailing bytes: no padding gives 3 bytes, one '=' gives 2, and two give 1.
    out.push_back(static_cast<char>((n >> 16) & 0xff));
    if (pad < 2) out.push_back(static_cast<char>((n >> 8) & 0xff));
    if (pad < 1) out.push_back(static_cast<char>(n & 0xff));
  }
  return out;
}

}  // namespace halvane
