// mls-vectors [--type TYPE] FILE...: checks official MLS test vector files.
#include "driver.h"

#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>

#include "crypto/suite.h"

namespace mls::vectors {
namespace {

// A function-local static is built on first call, so Registrar objects in any file can register
// during static initialization, whatever order the files are initialized in.
std::map<std::string, Handler>& registry() {
  static std::map<std::string, Handler> handlers;
  return handlers;
}

std::string kind_from_path(const std::string& path) {
  // With no slash, npos + 1 wraps to 0 and the whole path is kept; "vectors/secret-tree.json"
  // becomes "secret-tree".
  std::string name = path.substr(path.find_last_of('/') + 1);
  if (auto dot = name.rfind(".json"); dot != std::string::npos) name.resize(dot);
  // Every file whose name starts with passive-client shares the one passive-client handler.
  if (name.rfind("passive-client", 0) == 0) return "passive-client";
  return name;
}

struct Counts {
  size_t passed = 0, failed = 0, skipped = 0;
};

// Runs every case of one file through the handler for kind and tallies the results; an unknown
// kind or an unreadable file counts as a single failure.
Counts run_file(const std::string& path, const std::string& kind) {
  Counts c;
  auto it = registry().find(kind);
  if (it == registry().end()) {
    std::cout << path << ": no handler for vector kind '" << kind << "'\n";
    c.failed = 1;
    return c;
  }
  json doc;
  try {
    std::ifstream in(path);
    if (!in) throw std::runtime_error("cannot open file");
    doc = json::parse(in);
  } catch (const std::exception& e) {
    std::cout << path << ": cannot read: " << e.what() << "\n";
    c.failed = 1;
    return c;
  }
  // A file holding a single object is treated as a one-case array.
  if (!doc.is_array()) doc = json::array({doc});
  for (size_t i = 0; i < doc.size(); ++i) {
    const json& tc = doc[i];
    // Cases that name an unsupported suite are counted as skipped before the handler runs, so
    // handlers only see supported suites.
    if (tc.is_object() && tc.contains("cipher_suite") && !suite_supported(tc["cipher_suite"].get<uint16_t>())) {
      ++c.skipped;
      continue;
    }
    Check check;
    try {
      it->second(tc, check);
    } catch (const std::exception& e) {
      // An exception ends the case and is recorded as one more failure, next to any checks that
      // already failed.
      check.that(std::string("exception: ") + e.what(), false);
    }
    if (check.ok()) {
      ++c.passed;
    } else {
      ++c.failed;
      for (const auto& f : check.failures()) std::cout << "  case " << i << ": " << f << "\n";
    }
  }
  std::cout << path << " [" << kind << "]: " << c.passed << " passed, " << c.failed << " failed, " << c.skipped
            << " skipped\n";
  return c;
}

}  // namespace

void Check::equal(const std::string& what, BytesView expected, BytesView actual) {
  if (!mls::equal(expected, actual))
    failures_.push_back(what + ": expected " + to_hex(expected) + ", got " + to_hex(actual));
}

void Check::that(const std::string& what, bool ok) {
  if (!ok) failures_.push_back(what);
}

// Registering the same kind again replaces the earlier handler.
Registrar::Registrar(const char* kind, Handler handler) { registry()[kind] = std::move(handler); }

Bytes hex(const json& obj, const char* key) {
  // The exception ends the case, and run_file records it as a failure.
  if (!obj.contains(key) || !obj[key].is_string()) throw std::runtime_error(std::string("missing field ") + key);
  return from_hex(obj[key].get<std::string>());
}

std::optional<Bytes> hex_opt(const json& obj, const char* key) {
  // A present, non-null value that is not a string still makes get throw.
  if (!obj.contains(key) || obj[key].is_null()) return std::nullopt;
  return from_hex(obj[key].get<std::string>());
}

}  // namespace mls::vectors

int main(int argc, char** argv) {
  using namespace mls::vectors;
  std::string type;
  std::vector<std::string> files;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // A trailing --type with no value falls through and is taken as a file name.
    if (arg == "--type" && i + 1 < argc) {
      type = argv[++i];
    } else if (arg.rfind("--type=", 0) == 0) {
      type = arg.substr(7);
    } else if (arg == "-h" || arg == "--help") {
      std::cout << "usage: mls-vectors [--type TYPE] FILE...\nkinds:";
      for (const auto& [k, _] : registry()) std::cout << " " << k;
      std::cout << "\n";
      return 0;
    } else {
      files.push_back(arg);
    }
  }
  // The exit code is 2 for a usage error, 1 when any case or file failed, and 0 otherwise.
  if (files.empty()) {
    std::cerr << "usage: mls-vectors [--type TYPE] FILE...\n";
    return 2;
  }
  Counts total;
  for (const auto& f : files) {
    Counts c = run_file(f, type.empty() ? kind_from_path(f) : type);
    total.passed += c.passed;
    total.failed += c.failed;
    total.skipped += c.skipped;
  }
  std::cout << total.passed << " passed, " << total.failed << " failed, " << total.skipped << " skipped\n";
  return total.failed == 0 ? 0 : 1;
}
