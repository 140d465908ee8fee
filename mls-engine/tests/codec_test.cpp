/*
 * Checks the binary codec. Varints must use their shortest form, and truncated or malformed input
 * throws Error without consuming bytes. Nested vectors and optionals must round-trip, and the hex
 * helpers must reject bad input. Each case writes with Writer and reads back with Reader.
 */
#include <gtest/gtest.h>

#include "codec/codec.h"

namespace mls {
namespace {

struct VarintCase {
  uint64_t value;
  const char* hex;
};

TEST(Codec, VarintMinimalEncodings) {
  // Values at each length boundary: 63 and 16383 are the largest one- and two-byte values, 64 and
  // 16384 the smallest two- and four-byte ones.
  const VarintCase cases[] = {{0, "00"},           {63, "3f"},           {64, "4040"},
                              {16383, "7fff"},     {16384, "80004000"},  {kMaxVarint, "bfffffff"}};
  for (const auto& c : cases) {
    Writer w;
    w.varint(c.value);
    EXPECT_EQ(to_hex(w.bytes()), c.hex) << c.value;
    Bytes enc = from_hex(c.hex);
    Reader r(enc);
    EXPECT_EQ(r.varint(), c.value);
    EXPECT_TRUE(r.done());
  }
  Writer w;
  EXPECT_THROW(w.varint(kMaxVarint + 1), Error);
}

TEST(Codec, VarintRejectsNonMinimalAndReservedPrefix) {
  // "4000" and "403f" hold 0 and 63 in two bytes, and "80000000" and "80003fff" hold 0 and 16383
  // in four. The last two start with the reserved top bits.
  for (const char* hex : {"4000", "403f", "80000000", "80003fff", "c000000000000001", "ff"}) {
    Bytes enc = from_hex(hex);
    Reader r(enc);
    EXPECT_THROW(r.varint(), Error) << hex;
  }
}

TEST(Codec, TruncatedInputFailsCleanly) {
  for (const char* hex : {"", "40", "8000", "05aabb", "4005aa"}) {
    Bytes enc = from_hex(hex);
    Reader r(enc);
    EXPECT_THROW(r.opaque(), Error) << hex;
  }
  Bytes three = from_hex("010203");
  Reader r(three);
  EXPECT_THROW(r.u32(), Error);
  // The failed read leaves the position where it was.
  EXPECT_EQ(r.position(), 0u);
}

TEST(Codec, NestedVectorsOptionalsAndIntegers) {
  // The 70-byte item needs a two-byte length prefix, since 70 exceeds 63.
  std::vector<Bytes> items{Bytes(70, 0xab), Bytes{}, Bytes{1, 2, 3}};
  std::optional<uint32_t> present = 0xdeadbeef, absent;
  Writer w;
  w.u8(7);
  w.u16(0x1234);
  w.u64(0x0102030405060708ull);
  w.vector(items, [](Writer& w, const Bytes& b) { w.opaque(b); });
  w.optional(present, [](Writer& w, uint32_t v) { w.u32(v); });
  w.optional(absent, [](Writer& w, uint32_t v) { w.u32(v); });
  // The vector's length starts at offset 11, after the u8, u16 and u64 (1 + 2 + 8 bytes).
  Bytes enc = w.take();
  // Outer vector holds 2+70 + 1 + 1+3 = 77 bytes: a two-byte header.
  EXPECT_EQ(to_hex(BytesView(enc).subspan(11, 2)), "404d");

  Reader r(enc);
  EXPECT_EQ(r.u8(), 7);
  EXPECT_EQ(r.u16(), 0x1234);
  EXPECT_EQ(r.u64(), 0x0102030405060708ull);
  std::vector<Bytes> decoded;
  r.vector([&](Reader& in) { decoded.push_back(in.opaque_bytes()); });
  EXPECT_EQ(decoded, items);
  EXPECT_EQ(r.optional<uint32_t>([](Reader& in) { return in.u32(); }), present);
  EXPECT_EQ(r.optional<uint32_t>([](Reader& in) { return in.u32(); }), absent);
  EXPECT_NO_THROW(r.expect_done());
}

TEST(Codec, RejectsBadOptionalAndItemsOverrunningTheirVector) {
  Bytes bad_optional = from_hex("02");
  Reader r1(bad_optional);
  EXPECT_THROW(r1.optional<uint8_t>([](Reader& in) { return in.u8(); }), Error);
  // Vector of 2 bytes whose single item claims 3.
  Bytes overrun = from_hex("0203aabbcc");
  Reader r2(overrun);
  EXPECT_THROW(r2.vector([](Reader& in) { in.opaque(); }), Error);
  Bytes trailing = from_hex("0000");
  // decode_all rejects a byte left over after the value.
  EXPECT_THROW(decode_all(trailing, [](Reader& in) { return in.u8(); }), Error);
}

TEST(Codec, HexRoundTripAndRejection) {
  // Upper-case input is accepted; output is lower-case.
  EXPECT_EQ(to_hex(from_hex("00ffA0")), "00ffa0");
  EXPECT_THROW(from_hex("abc"), Error);
  EXPECT_THROW(from_hex("zz"), Error);
}

}  // namespace
}  // namespace mls
