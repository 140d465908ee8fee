/*
 * Converts between bytes and standard Base64 text. Encoding presizes its string with '=' for whole
 * four-character groups and overwrites all but the padding. Decoding walks four characters at a
 * time through a reverse table built at compile time, accepts '=' only at the end of the last
 * group, and trims its presized buffer to the bytes written. Empty input gives empty output both
 * ways.
 */
#include "engine/base64.h"

#include <array>

namespace mls {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Reverse lookup: each alphabet character maps to its index, and every other byte, '=' included,
// maps to -1, which the decoder rejects.
constexpr std::array<int8_t, 256> make_table() {
  std::array<int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i) t[static_cast<uint8_t>(kAlphabet[i])] = static_cast<int8_t>(i);
  return t;
}
constexpr auto kTable = make_table();

}  // namespace

// Both directions write through a pointer into a presized buffer: appending a character at a time
// is several times slower in the size-optimised WebAssembly build.
std::string base64_encode(BytesView data) {
  // Four bytes need (4 + 2) / 3 * 4 = 8 characters, and the last two keep their prefilled '='.
  std::string out((data.size() + 2) / 3 * 4, '=');
  char* o = out.data();
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    uint32_t v = uint32_t(data[i]) << 16 | uint32_t(data[i + 1]) << 8 | data[i + 2];
    *o++ = kAlphabet[v >> 18];
    *o++ = kAlphabet[(v >> 12) & 63];
    *o++ = kAlphabet[(v >> 6) & 63];
    *o++ = kAlphabet[v & 63];
  }
  if (size_t rest = data.size() - i; rest > 0) {
    // One leftover byte gives two characters and '=='; two give three characters and one '='.
    uint32_t v = uint32_t(data[i]) << 16 | (rest == 2 ? uint32_t(data[i + 1]) << 8 : 0);
    *o++ = kAlphabet[v >> 18];
    *o++ = kAlphabet[(v >> 12) & 63];
    if (rest == 2) *o = kAlphabet[(v >> 6) & 63];
  }
  return out;
}

Bytes base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) fail(ErrorKind::invalid_arg, "length is not a multiple of 4");
  Bytes out(text.size() / 4 * 3);
  uint8_t* o = out.data();
  for (size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    int v[4];
    int pad = 0;
    for (int j = 0; j < 4; ++j) {
      char c = text[i + j];
      if (c == '=' && last && j >= 2) {
        v[j] = 0;
        ++pad;
        continue;
      }
      if (pad > 0) fail(ErrorKind::invalid_arg, "data after padding");
      v[j] = kTable[static_cast<uint8_t>(c)];
      if (v[j] < 0) fail(ErrorKind::invalid_arg, c == '=' ? "misplaced padding" : "invalid character");
    }
    uint32_t n = uint32_t(v[0]) << 18 | uint32_t(v[1]) << 12 | uint32_t(v[2]) << 6 | uint32_t(v[3]);
    *o++ = static_cast<uint8_t>(n >> 16);
    if (pad < 2) *o++ = static_cast<uint8_t>(n >> 8);
    if (pad < 1) *o++ = static_cast<uint8_t>(n);
    // "QQ==" passes because the bits below its byte 0x41 are zero; "QR==" sets one of those bits
    // and is rejected.
    if ((pad == 1 && (n & 0xff)) || (pad == 2 && (n & 0xffff)))
      fail(ErrorKind::invalid_arg, "non-zero bits after the last byte");
  }
  out.resize(static_cast<size_t>(o - out.data()));
  return out;
}

}  // namespace mls
