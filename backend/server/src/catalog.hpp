// The schema cache: tables, views, columns, keys, relationships and functions of the exposed schema.
#pragma once
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "pg.hpp"

namespace halvane {

struct Column {
  std::string name, type;
  bool not_null = false, has_default = false;
  bool numbered = false;  // an identity or sequence column: the Backend numbers its rows
};

struct Relation {
  std::string name;
  bool is_view = false;
  std::vector<Column> columns;
  std::vector<std::string> primary_key;
  std::vector<std::vector<std::string>> unique_keys;  // includes the primary key
  const Column* column(const std::string& n) const {
    for (const auto& c : columns)
      if (c.name == n) return &c;
    return nullptr;
  }
};

struct ForeignKey {
  std::string name;
  std::string from, to;  // relation names
  std::vector<std::string> from_cols, to_cols;
};

struct FunctionArg {
  std::string name, type;
  bool has_default = false;
};

struct Function {
  std::string name;
  std::vector<FunctionArg> args;     // input arguments
  std::vector<Column> out_columns;   // result columns of a row-returning function
  bool returns_set = false, returns_rows = false, returns_void = false;
  std::string return_type;
};

struct Catalog {
  std::string schema = "public";
  std::map<std::string, Relation> relations;
  std::vector<ForeignKey> foreign_keys;
  std::multimap<std::string, Function> functions;

  const Relation* relation(const std::string& n) const {
    auto it = relations.find(n);
    return it == relations.end() ? nullptr : &it->second;
  }
};

// Loads the catalogue through `conn`.
std::shared_ptr<const Catalog> load_catalog(pg::Connection& conn, const std::string& schema = "public");

// Holds the current catalogue; reloads on demand (at most once per second).
class CatalogCache {
 public:
  explicit CatalogCache(pg::Pool& pool) : pool_(pool) {}
  std::shared_ptr<const Catalog> get();
  // Reloads (rate-limited); returns true when a reload happened.
  bool reload();

 private:
  pg::Pool& pool_;
  std::mutex mu_;
  std::shared_ptr<const Catalog> current_;
  long long last_reload_ms_ = 0;
};

}  // namespace halvane
