/*
 * Encodes and decodes big-endian integers and length-prefixed vectors whose headers are 1, 2 or 4
 * bytes, chosen by the top two bits of the first byte. Writer appends to one growing buffer and
 * inserts each vector header only once its contents are written. Reader keeps a position over a
 * borrowed span; every read first checks it against the remaining bytes, and headers must use
 * their shortest form.
 */
#include "codec/codec.h"

namespace mls {

// Picks the shortest header: 63 fits in 1 byte, 64 through 16383 need 2, 16384 up to kMaxVarint
// need 4, and anything larger throws.
size_t varint_size(uint64_t v) {
  if (v < (1u << 6)) return 1;
  if (v < (1u << 14)) return 2;
  if (v <= kMaxVarint) return 4;
  fail(ErrorKind::invalid_arg, "length too large for a variable-length header");
}

void Writer::u16(uint16_t v) {
  buf_.push_back(static_cast<uint8_t>(v >> 8));
  buf_.push_back(static_cast<uint8_t>(v));
}

void Writer::u32(uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) buf_.push_back(static_cast<uint8_t>(v >> shift));
}

void Writer::u64(uint64_t v) {
  for (int shift = 56; shift >= 0; shift -= 8) buf_.push_back(static_cast<uint8_t>(v >> shift));
}

void Writer::varint(uint64_t v) {
  switch (varint_size(v)) {
    case 1: u8(static_cast<uint8_t>(v)); break;
    // The 0x4000 and 0x80000000 bits set the 2-byte and 4-byte prefixes; varint_size has already
    // checked that v fits beneath them.
    case 2: u16(static_cast<uint16_t>(0x4000 | v)); break;
    default: u32(static_cast<uint32_t>(0x80000000u | v)); break;
  }
}

void Writer::end_vector(size_t start) {
  // The length is measured only after the items are written, and the header is placed in front of
  // them, shifting the contents right. A nested vector gets its header before the outer one is
  // closed, so the outer length includes it.
  uint64_t len = buf_.size() - start;
  size_t hs = varint_size(len);
  uint8_t header[4];
  switch (hs) {
    case 1: header[0] = static_cast<uint8_t>(len); break;
    case 2:
      header[0] = static_cast<uint8_t>(0x40 | len >> 8);
      header[1] = static_cast<uint8_t>(len);
      break;
    default:
      header[0] = static_cast<uint8_t>(0x80 | len >> 24);
      header[1] = static_cast<uint8_t>(len >> 16);
      header[2] = static_cast<uint8_t>(len >> 8);
      header[3] = static_cast<uint8_t>(len);
      break;
  }
  buf_.insert(buf_.begin() + static_cast<std::ptrdiff_t>(start), header, header + hs);
}

BytesView Reader::raw(size_t n) {
  // Checking n against the remaining bytes before slicing keeps every read inside the span, and
  // the position stays unchanged on failure.
  if (n > remaining()) fail(ErrorKind::decode, "unexpected end of data");
  BytesView out = data_.subspan(pos_, n);
  pos_ += n;
  return out;
}

uint8_t Reader::u8() { return raw(1)[0]; }

uint16_t Reader::u16() {
  auto b = raw(2);
  return static_cast<uint16_t>(b[0] << 8 | b[1]);
}

uint32_t Reader::u32() {
  auto b = raw(4);
  return uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | uint32_t(b[3]);
}

uint64_t Reader::u64() {
  auto b = raw(8);
  uint64_t v = 0;
  for (uint8_t x : b) v = v << 8 | x;
  return v;
}

uint64_t Reader::varint() {
  if (done()) fail(ErrorKind::decode, "unexpected end of data");
  uint8_t first = data_[pos_];
  // The top two bits give the header size: 0 means 1 byte, 1 means 2, 2 means 4, and 3 is
  // rejected.
  uint8_t prefix = first >> 6;
  if (prefix == 3) fail(ErrorKind::decode, "invalid variable-length header prefix");
  size_t n = size_t(1) << prefix;
  auto b = raw(n);
  uint64_t v = b[0] & 0x3f;
  for (size_t i = 1; i < n; ++i) v = v << 8 | b[i];
  // Rejects padded headers: 0x40 0x05 spells 5 in two bytes, but 5 needs only one, so it throws.
  if (varint_size(v) != n) fail(ErrorKind::decode, "non-minimal variable-length header");
  return v;
}

size_t Reader::length_header() {
  uint64_t len = varint();
  // A declared length is checked against the bytes actually left, so a huge header fails here
  // instead of inside raw.
  if (len > remaining()) fail(ErrorKind::decode, "vector length exceeds the data");
  return static_cast<size_t>(len);
}

void Reader::expect_done() const {
  if (!done()) fail(ErrorKind::decode, "trailing bytes after the encoded value");
}

}  // namespace mls
