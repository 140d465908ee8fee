// The embedded content table: every file of the client build, Brotli-compressed, behind a minimal
// perfect hash. Generated at build time by tools/gen_content.cpp.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace halvane {

struct ContentEntry {
  const char* key;           // absolute request path, "/index.html"
  uint32_t key_size;
  const char* content_type;  // by extension, else sniffed at build time
  uint64_t offset;           // into the compressed blob
  uint32_t compressed_size;
  uint32_t size;             // decompressed size
};

struct ContentTableData {
  const ContentEntry* entries;  // entries[slot], one per slot
  uint32_t entry_count;
  const uint32_t* seeds;        // seed per bucket
  uint32_t bucket_count;
  const unsigned char* blob;
};

class ContentTable {
 public:
  explicit ContentTable(const ContentTableData& data) : data_(data) {}

  // Exact key match (one perfect-hash probe and one comparison).
  const ContentEntry* find(std::string_view key) const;

  // The serving order: the path itself, path + ".html", path + "/index.html", then the entry page.
  const ContentEntry* lookup(std::string_view path) const;

  // Decompressed bytes of an entry; nullopt when the stored data is corrupt.
  std::optional<std::string> read(const ContentEntry& entry) const;

  uint32_t size() const { return data_.entry_count; }
  const ContentEntry& at(uint32_t i) const { return data_.entries[i]; }

 private:
  ContentTableData data_;
};

// Turns the path of a request URL into a table key: percent-decoded, query and fragment dropped.
// Returns nullopt for paths that cannot name an entry (not absolute, bad escapes, NUL bytes).
std::optional<std::string> request_path_to_key(std::string_view url_path);

// The table compiled into this executable.
const ContentTable& embedded_content();

}  // namespace halvane
