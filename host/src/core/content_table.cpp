/*
 * Serves the compiled-in content table and turns request paths into its keys. find hashes a key to
 * a bucket, takes that bucket's seed, and hashes again to one slot. lookup tries several fallback
 * keys through find, and read decompresses a found entry's bytes from the shared blob.
 */
#include "content_table.h"

#include <brotli/decode.h>

#include <cstring>

#include "perfect_hash.h"

namespace halvane {

const ContentEntry* ContentTable::find(std::string_view key) const {
  // An empty table has nothing to index, and a zero count would make the modulo-style slot math
  // meaningless.
  if (data_.entry_count == 0 || data_.bucket_count == 0) return nullptr;
  uint32_t seed = data_.seeds[phf::bucket_of(key, data_.bucket_count)];
  const ContentEntry& e = data_.entries[phf::slot_of(key, seed, data_.entry_count)];
  // A perfect hash sends every key, even an unknown one, to some slot, so only this comparison
  // rejects misses.
  if (e.key_size != key.size() || std::memcmp(e.key, key.data(), key.size()) != 0) return nullptr;
  return &e;
}

// For "/" the candidates are "/", "/.html", then "/index.html" (the trailing slash is dropped
// before "/index.html" is appended); any unmatched path ends at the entry page "/index.html".
const ContentEntry* ContentTable::lookup(std::string_view path) const {
  std::string p(path);
  if (auto* e = find(p)) return e;
  if (auto* e = find(p + ".html")) return e;
  std::string dir = p;
  if (!dir.empty() && dir.back() == '/') dir.pop_back();
  if (auto* e = find(dir + "/index.html")) return e;
  return find("/index.html");
}

std::optional<std::string> ContentTable::read(const ContentEntry& entry) const {
  std::string out(entry.size, '\0');
  // In: the buffer size. Out: the bytes Brotli actually wrote.
  size_t decoded = out.size();
  auto rc = BrotliDecoderDecompress(entry.compressed_size, data_.blob + entry.offset, &decoded,
                                    reinterpret_cast<uint8_t*>(out.data()));
  // A size differing from the recorded one counts as corrupt too.
  if (rc != BROTLI_DECODER_RESULT_SUCCESS || decoded != entry.size) return std::nullopt;
  return out;
}

std::optional<std::string> request_path_to_key(std::string_view url_path) {
  auto cut = url_path.find_first_of("?#");
  if (cut != std::string_view::npos) url_path = url_path.substr(0, cut);
  // A bare query or fragment, such as "?x", names the root.
  if (url_path.empty()) return std::string("/");
  if (url_path.front() != '/') return std::nullopt;
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string key;
  key.reserve(url_path.size());
  for (size_t i = 0; i < url_path.size(); ++i) {
    char c = url_path[i];
    if (c == '%') {
      // Needs two characters after '%': "/a%4" is rejected.
      if (i + 2 >= url_path.size()) return std::nullopt;
      int hi = hex(url_path[i + 1]), lo = hex(url_path[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      c = static_cast<char>(hi * 16 + lo);
      i += 2;
    }
    // Catches NUL written literally and NUL produced by "%00".
    if (c == '\0') return std::nullopt;
    key.push_back(c);
  }
  return key;
}

}  // namespace halvane
