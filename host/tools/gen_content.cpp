// Content table generator: walks a client build folder, Brotli-compresses every file and writes
//   OUT.bin  the compressed bytes, back to back
//   OUT.cpp  the entry records, the perfect-hash seeds and the blob (embedded with .incbin)
// Outputs are rewritten only when the input files changed, so unchanged builds do not recompile.
//
// Usage: gen_content WEB_DIR OUT_PREFIX SYMBOL
#include <brotli/encode.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "../src/core/mime.h"
#include "../src/core/perfect_hash.h"

namespace fs = std::filesystem;

namespace {

struct File {
  std::string key;
  std::string content_type;
  std::string compressed;
  size_t size = 0;
};

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool write_if_changed(const fs::path& p, const std::string& text) {
  if (fs::exists(p) && read_file(p) == text) return false;
  fs::path tmp = p;
  tmp += ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary);
    out << text;
    if (!out) return false;
  }
  fs::rename(tmp, p);
  return true;
}

std::string compress(const std::string& in) {
  size_t cap = BrotliEncoderMaxCompressedSize(in.size());
  if (cap == 0) cap = in.size() + 1024;
  std::string out(cap, '\0');
  size_t size = out.size();
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_MAX_WINDOW_BITS, BROTLI_MODE_GENERIC, in.size(),
                             reinterpret_cast<const uint8_t*>(in.data()), &size,
                             reinterpret_cast<uint8_t*>(out.data()))) {
    throw std::runtime_error("brotli compression failed");
  }
  out.resize(size);
  return out;
}

std::string c_string(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7f || c == '?') {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// Seeds per bucket so that every key lands in its own slot (largest buckets placed first).
std::vector<uint32_t> build_perfect_hash(const std::vector<std::string>& keys, uint32_t buckets,
                                         std::vector<int>& slot_owner) {
  const uint32_t n = static_cast<uint32_t>(keys.size());
  std::vector<std::vector<int>> members(buckets);
  for (int i = 0; i < static_cast<int>(n); ++i) members[halvane::phf::bucket_of(keys[i], buckets)].push_back(i);
  std::vector<uint32_t> order(buckets);
  for (uint32_t b = 0; b < buckets; ++b) order[b] = b;
  std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) { return members[a].size() > members[b].size(); });

  std::vector<uint32_t> seeds(buckets, 1);
  slot_owner.assign(n, -1);
  for (uint32_t b : order) {
    if (members[b].empty()) continue;
    for (uint32_t seed = 1;; ++seed) {
      if (seed > 10'000'000) throw std::runtime_error("no perfect hash seed found");
      std::vector<uint32_t> slots;
      bool ok = true;
      for (int i : members[b]) {
        uint32_t s = halvane::phf::slot_of(keys[i], seed, n);
        if (slot_owner[s] != -1 || std::find(slots.begin(), slots.end(), s) != slots.end()) {
          ok = false;
          break;
        }
        slots.push_back(s);
      }
      if (!ok) continue;
      for (size_t k = 0; k < slots.size(); ++k) slot_owner[slots[k]] = members[b][k];
      seeds[b] = seed;
      break;
    }
  }
  return seeds;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::cerr << "usage: gen_content WEB_DIR OUT_PREFIX SYMBOL\n";
    return 2;
  }
  const fs::path root = argv[1];
  const std::string prefix = argv[2];
  const std::string symbol = argv[3];
  if (!fs::is_directory(root)) {
    std::cerr << "gen_content: " << root << " is not a directory (build the client first)\n";
    return 1;
  }

  try {
    // Input signature: every file with its size and content hash (a fresh client build rewrites
    // every file, so modification times say nothing).
    std::vector<fs::path> paths;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
      if (e.is_regular_file()) paths.push_back(e.path());
    }
    std::sort(paths.begin(), paths.end());
    std::ostringstream sig;
    sig << "v2 " << symbol << "\n";
    for (const auto& p : paths) {
      std::string bytes = read_file(p);
      sig << fs::relative(p, root).generic_string() << ' ' << bytes.size() << ' ' << std::hex
          << halvane::phf::hash(bytes, 0) << std::dec << '\n';
    }
    const fs::path sig_path = prefix + ".inputs";
    if (fs::exists(sig_path) && fs::exists(prefix + ".cpp") && fs::exists(prefix + ".bin") &&
        read_file(sig_path) == sig.str()) {
      return 0;
    }

    std::vector<File> files;
    for (const auto& p : paths) {
      File f;
      f.key = "/" + fs::relative(p, root).generic_string();
      std::string bytes = read_file(p);
      f.size = bytes.size();
      if (f.size > UINT32_MAX) throw std::runtime_error("file too large: " + f.key);
      f.content_type = halvane::content_type_of(f.key, bytes);
      f.compressed = compress(bytes);
      files.push_back(std::move(f));
    }

    std::vector<std::string> keys;
    for (const auto& f : files) keys.push_back(f.key);
    const uint32_t n = static_cast<uint32_t>(files.size());
    const uint32_t buckets = std::max<uint32_t>(1, (n + 3) / 4);
    std::vector<int> slot_owner;
    std::vector<uint32_t> seeds = n ? build_perfect_hash(keys, buckets, slot_owner) : std::vector<uint32_t>{1};

    std::string blob;
    std::vector<uint64_t> offsets(n);
    for (uint32_t i = 0; i < n; ++i) {
      offsets[i] = blob.size();
      blob += files[i].compressed;
    }

    const std::string bin_path = fs::absolute(prefix + ".bin").string();
    if (bin_path.find_first_of("\"\\\n") != std::string::npos) throw std::runtime_error("unusable output path");
    const uint64_t blob_hash = halvane::phf::hash(blob, 0);
    std::ostringstream cpp;
    cpp << "// Generated by gen_content from " << root.generic_string() << ". Do not edit.\n"
        << "// blob " << blob.size() << " bytes, hash " << std::hex << blob_hash << std::dec << "\n"
        << "#include \"content_table.h\"\n\n"
        << "extern \"C\" const unsigned char " << symbol << "_blob[];\n"
        << "__asm__(\".pushsection .rodata\\n.balign 16\\n.global " << symbol << "_blob\\n" << symbol
        << "_blob:\\n.incbin \\\"" << bin_path << "\\\"\\n.byte 0\\n.popsection\\n\");\n\n"
        << "namespace {\n"
        << "const halvane::ContentEntry kEntries[] = {\n";
    for (uint32_t s = 0; s < n; ++s) {
      const File& f = files[slot_owner[s]];
      cpp << "  {" << c_string(f.key) << ", " << f.key.size() << ", " << c_string(f.content_type) << ", "
          << offsets[slot_owner[s]] << "u, " << f.compressed.size() << "u, " << f.size << "u},\n";
    }
    if (n == 0) cpp << "  {\"\", 0, \"\", 0, 0, 0},\n";
    cpp << "};\nconst uint32_t kSeeds[] = {";
    for (uint32_t b = 0; b < seeds.size(); ++b) cpp << (b ? ", " : "") << seeds[b] << "u";
    cpp << "};\n}  // namespace\n\n"
        << "extern const halvane::ContentTableData " << symbol << ";\n"
        << "const halvane::ContentTableData " << symbol << "{kEntries, " << n << "u, kSeeds, "
        << seeds.size() << "u, " << symbol << "_blob};\n";

    write_if_changed(prefix + ".bin", blob);
    write_if_changed(prefix + ".cpp", cpp.str());
    write_if_changed(sig_path, sig.str());
    size_t raw = 0;
    for (const auto& f : files) raw += f.size;
    std::cout << "gen_content: " << n << " entries, " << raw << " bytes -> " << blob.size() << " bytes\n";
  } catch (const std::exception& e) {
    std::cerr << "gen_content: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
