// TLS presentation language (RFC 8446 section 3) with the variable-length
// vector headers of RFC 9420 section 2.1.2.
#pragma once

#include <optional>

#include "codec/bytes.h"

namespace mls {

// Largest length a variable-length header can carry (30 bits).
inline constexpr uint64_t kMaxVarint = (1u << 30) - 1;

// Size in bytes of the minimal header for `length`.
size_t varint_size(uint64_t length);

class Writer {
 public:
  Writer() = default;
  explicit Writer(size_t reserve) { buf_.reserve(reserve); }

  void u8(uint8_t v) { buf_.push_back(v); }
  void u16(uint16_t v);
  void u32(uint32_t v);
  void u64(uint64_t v);
  void varint(uint64_t v);
  void raw(BytesView data) { buf_.insert(buf_.end(), data.begin(), data.end()); }
  // opaque data<V>
  void opaque(BytesView data) {
    varint(data.size());
    raw(data);
  }
  void opaque(std::string_view s) { opaque(as_view(s)); }

  // A vector<V> whose length is only known after its items are written:
  // auto start = w.begin_vector(); ...items...; w.end_vector(start);
  size_t begin_vector() const { return buf_.size(); }
  void end_vector(size_t start);

  template <typename Range, typename Fn>
  void vector(const Range& items, Fn&& write_item) {
    size_t start = begin_vector();
    for (const auto& item : items) write_item(*this, item);
    end_vector(start);
  }

  template <typename T, typename Fn>
  void optional(const std::optional<T>& value, Fn&& write_value) {
    u8(value ? 1 : 0);
    if (value) write_value(*this, *value);
  }

  const Bytes& bytes() const& { return buf_; }
  Bytes take() { return std::move(buf_); }
  size_t size() const { return buf_.size(); }

 private:
  Bytes buf_;
};

// Bounds-checked reader over a borrowed buffer. Every failure throws
// Error(ErrorKind::decode); no read goes past the end.
class Reader {
 public:
  explicit Reader(BytesView data) : data_(data) {}

  uint8_t u8();
  uint16_t u16();
  uint32_t u32();
  uint64_t u64();
  uint64_t varint();
  BytesView raw(size_t n);
  BytesView opaque() { return raw(length_header()); }
  Bytes opaque_bytes() {
    auto v = opaque();
    return Bytes(v.begin(), v.end());
  }
  // Reads a vector header and returns a reader over exactly its contents.
  Reader sub() { return Reader(raw(length_header())); }

  template <typename Fn>
  void vector(Fn&& read_item) {
    Reader inner = sub();
    while (!inner.done()) read_item(inner);
  }

  template <typename T, typename Fn>
  std::optional<T> optional(Fn&& read_value) {
    uint8_t present = u8();
    if (present == 0) return std::nullopt;
    if (present != 1) fail(ErrorKind::decode, "invalid optional presence byte");
    return read_value(*this);
  }

  bool done() const { return pos_ == data_.size(); }
  size_t remaining() const { return data_.size() - pos_; }
  size_t position() const { return pos_; }
  // The bytes consumed since `start` (for signatures over encoded prefixes).
  BytesView consumed_since(size_t start) const { return data_.subspan(start, pos_ - start); }
  void expect_done() const;

 private:
  size_t length_header();
  BytesView data_;
  size_t pos_ = 0;
};

// Decodes a whole buffer with `fn(Reader&)`, rejecting trailing bytes.
template <typename Fn>
auto decode_all(BytesView data, Fn&& fn) {
  Reader r(data);
  auto value = fn(r);
  r.expect_done();
  return value;
}

// Encodes with `fn(Writer&)` into a fresh buffer.
template <typename Fn>
Bytes encode_with(Fn&& fn) {
  Writer w;
  fn(w);
  return w.take();
}

}  // namespace mls
