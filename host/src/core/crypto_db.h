// The encryption layer's SQLite databases, one file per name in a directory of the profile, and the
// host commands over them. Statements come from the page with positional parameters; values cross
// the bridge as JSON: null, numbers, text, and binary as {"$blob": "<base64>"}.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "bridge.h"

struct sqlite3;
struct sqlite3_stmt;

namespace halvane {

class SerialWorker;

// "halvane_crypto_" + letters, digits and "_" + ".db": the names the client derives from user ids.
bool is_valid_crypto_db_name(std::string_view name);

class CryptoDatabases {
 public:
  explicit CryptoDatabases(std::filesystem::path dir);
  ~CryptoDatabases();
  CryptoDatabases(const CryptoDatabases&) = delete;
  CryptoDatabases& operator=(const CryptoDatabases&) = delete;

  // Not thread-safe: every call for one instance must come from one thread at a time.
  Result open(const std::string& name);
  // One statement with parameters → {"lastInsertRowId", "changes"}.
  Result execute(const std::string& name, const std::string& sql, const Json& params);
  // A script of statements without parameters → null.
  Result execute_batch(const std::string& name, const std::string& sql);
  // One statement with parameters → [{column: value, ...}, ...].
  Result query(const std::string& name, const std::string& sql, const Json& params);
  Result close(const std::string& name);
  void close_all();

  const std::filesystem::path& dir() const { return dir_; }

 private:
  struct Db;
  Db* find(const std::string& name);
  Result run(const std::string& name, const std::string& sql, const Json& params, bool rows);

  std::filesystem::path dir_;
  std::map<std::string, std::unique_ptr<Db>> dbs_;
};

// crypto_db_open {name} → true; crypto_db_execute {name, sql, params} → {lastInsertRowId, changes};
// crypto_db_execute_batch {name, sql} → null; crypto_db_query {name, sql, params} → rows;
// crypto_db_close {name} → null. All run on `worker`, granted by the access list.
void register_crypto_db_commands(Bridge& bridge, std::shared_ptr<CryptoDatabases> dbs,
                                 std::shared_ptr<SerialWorker> worker);

}  // namespace halvane
