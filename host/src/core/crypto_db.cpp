/*
 * Manages the page's named SQLite databases and exposes them as bridge commands. open validates
 * the name, creates the file with private permissions and keeps the connection in dbs_. execute
 * and query share run, which prepares and caches statements per connection, binds JSON parameters
 * and steps to completion. Commands check their arguments on the bridge's thread and then post the
 * database work to a SerialWorker, which provides the one-thread-at-a-time use that
 * CryptoDatabases requires.
 */
#include "crypto_db.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>

#include "base64.h"
#include "serial_worker.h"

namespace halvane {

namespace {

constexpr std::string_view kPrefix = "halvane_crypto_";
constexpr std::string_view kSuffix = ".db";
constexpr size_t kMaxNameLength = 255;
constexpr size_t kStatementCacheSize = 64;
constexpr const char* kBlobKey = "$blob";

// A null handle means sqlite3_open_v2 could not allocate a connection.
std::string db_error(sqlite3* db) { return db ? sqlite3_errmsg(db) : "out of memory"; }

// Null params bind nothing. Fewer values than placeholders leave the rest unbound, which SQLite
// reads as NULL; more values is an error. Placeholders are filled by position starting at 1.
Result bind_params(sqlite3* db, sqlite3_stmt* stmt, const Json& params) {
  if (params.is_null()) return Result::success();
  if (!params.is_array()) return Result::error("params must be an array");
  const int count = sqlite3_bind_parameter_count(stmt);
  if (params.size() > static_cast<size_t>(count)) {
    return Result::error("too many parameters: the statement takes " + std::to_string(count) + ", got " +
                         std::to_string(params.size()));
  }
  for (size_t i = 0; i < params.size(); ++i) {
    const Json& v = params[i];
    const int at = static_cast<int>(i) + 1;
    int rc = SQLITE_OK;
    if (v.is_null()) {
      rc = sqlite3_bind_null(stmt, at);
    } else if (v.is_boolean()) {
      rc = sqlite3_bind_int(stmt, at, v.get<bool>() ? 1 : 0);
    } else if (v.is_number_unsigned()) {
      auto u = v.get<uint64_t>();
      // An unsigned value above the int64 maximum is bound as a double and loses precision.
      rc = u <= static_cast<uint64_t>(std::numeric_limits<sqlite3_int64>::max())
               ? sqlite3_bind_int64(stmt, at, static_cast<sqlite3_int64>(u))
               : sqlite3_bind_double(stmt, at, static_cast<double>(u));
    } else if (v.is_number_integer()) {
      rc = sqlite3_bind_int64(stmt, at, v.get<int64_t>());
    } else if (v.is_number_float()) {
      rc = sqlite3_bind_double(stmt, at, v.get<double>());
    } else if (v.is_string()) {
      const auto& s = v.get_ref<const std::string&>();
      rc = sqlite3_bind_text64(stmt, at, s.data(), s.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    } else if (v.is_object() && v.size() == 1 && v.contains(kBlobKey) && v[kBlobKey].is_string()) {
      auto bytes = base64_decode(v[kBlobKey].get_ref<const std::string&>());
      if (!bytes) return Result::error("parameter " + std::to_string(at) + ": invalid base64 in $blob");
      rc = sqlite3_bind_blob64(stmt, at, bytes->data(), bytes->size(), SQLITE_TRANSIENT);
    } else {
      return Result::error("parameter " + std::to_string(at) + ": unsupported value " + v.dump());
    }
    // SQLITE_TRANSIENT makes SQLite copy text and blobs, so the temporaries can go out of scope
    // before stepping.
    if (rc != SQLITE_OK) return Result::error(db_error(db));
  }
  return Result::success();
}

Json column_value(sqlite3_stmt* stmt, int i) {
  switch (sqlite3_column_type(stmt, i)) {
    case SQLITE_INTEGER:
      return static_cast<int64_t>(sqlite3_column_int64(stmt, i));
    case SQLITE_FLOAT: {
      double d = sqlite3_column_double(stmt, i);
      // JSON has no NaN or infinity, so such values come back as null.
      return std::isfinite(d) ? Json(d) : Json(nullptr);
    }
    case SQLITE_TEXT:
      return std::string(reinterpret_cast<const char*>(sqlite3_column_text(stmt, i)),
                         static_cast<size_t>(sqlite3_column_bytes(stmt, i)));
    case SQLITE_BLOB: {
      const void* data = sqlite3_column_blob(stmt, i);
      std::string_view bytes(static_cast<const char*>(data), static_cast<size_t>(sqlite3_column_bytes(stmt, i)));
      // A zero-length blob can yield a null pointer, which is encoded as an empty string.
      return Json{{kBlobKey, base64_encode(data ? bytes : std::string_view())}};
    }
    default:
      return nullptr;
  }
}

// Given the text left after the first prepared statement; true when only ';' and whitespace follow
// it. A null tail also counts as empty.
bool only_separators(const char* tail) {
  for (; tail && *tail; ++tail) {
    if (*tail != ';' && *tail != ' ' && *tail != '\n' && *tail != '\r' && *tail != '\t') return false;
  }
  return true;
}

}  // namespace

// The length must exceed the prefix and suffix together, 18 characters, so the middle is never
// empty; "halvane_crypto_ab1.db" passes. Letters, digits and '_' only, so a name cannot contain
// '/' or ".." and cannot leave dir_.
bool is_valid_crypto_db_name(std::string_view name) {
  if (name.size() > kMaxNameLength || name.size() <= kPrefix.size() + kSuffix.size()) return false;
  if (name.substr(0, kPrefix.size()) != kPrefix || name.substr(name.size() - kSuffix.size()) != kSuffix) return false;
  for (char c : name.substr(kPrefix.size(), name.size() - kPrefix.size() - kSuffix.size())) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return false;
  }
  return true;
}

struct CryptoDatabases::Db {
  sqlite3* handle = nullptr;
  std::unordered_map<std::string, sqlite3_stmt*> statements;

  // Statements are finalized before the connection is closed.
  ~Db() {
    clear_statements();
    sqlite3_close_v2(handle);
  }
  void clear_statements() {
    for (auto& [sql, stmt] : statements) sqlite3_finalize(stmt);
    statements.clear();
  }
};

CryptoDatabases::CryptoDatabases(std::filesystem::path dir) : dir_(std::move(dir)) {}

CryptoDatabases::~CryptoDatabases() { close_all(); }

CryptoDatabases::Db* CryptoDatabases::find(const std::string& name) {
  auto it = dbs_.find(name);
  return it == dbs_.end() ? nullptr : it->second.get();
}

Result CryptoDatabases::open(const std::string& name) {
  if (!is_valid_crypto_db_name(name)) return Result::error("invalid database name");
  // Opening an already open name succeeds without reopening.
  if (find(name)) return Result::success(true);

  std::error_code ec;
  if (!std::filesystem::exists(dir_, ec)) {
    std::filesystem::create_directories(dir_, ec);
    if (ec) return Result::error("cannot create the database directory: " + ec.message());
    ::chmod(dir_.c_str(), 0700);
  }
  // Created readable by the user only; SQLite gives its journal files the same mode.
  const std::filesystem::path path = dir_ / name;
  // Creates the file with mode 0600 before SQLite opens it; O_NOFOLLOW refuses a symlink at that
  // path.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return Result::error("cannot open " + name + ": " + std::strerror(errno));
  ::close(fd);

  auto db = std::make_unique<Db>();
  int rc = sqlite3_open_v2(path.c_str(), &db->handle,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW,
                           nullptr);
  // Returning here destroys db, whose destructor closes a handle that sqlite3_open_v2 may have
  // allocated despite failing.
  if (rc != SQLITE_OK) return Result::error(db_error(db->handle));
  // The statements come from the page: no other files (ATTACH, VACUUM INTO), no schema tricks.
  sqlite3_limit(db->handle, SQLITE_LIMIT_ATTACHED, 0);
  sqlite3_db_config(db->handle, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
  sqlite3_db_config(db->handle, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
  sqlite3_db_config(db->handle, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0, nullptr);
  // Waits up to 5000 ms on a locked database before reporting busy.
  sqlite3_busy_timeout(db->handle, 5000);
  dbs_.emplace(name, std::move(db));
  return Result::success(true);
}

Result CryptoDatabases::run(const std::string& name, const std::string& sql, const Json& params, bool rows) {
  Db* db = find(name);
  if (!db) return Result::error("database " + name + " is not open");

  sqlite3_stmt* stmt = nullptr;
  // The cache is keyed by the exact SQL text, so the same statement with different spacing is
  // prepared separately.
  if (auto it = db->statements.find(sql); it != db->statements.end()) {
    stmt = it->second;
  } else {
    const char* tail = nullptr;
    if (sqlite3_prepare_v3(db->handle, sql.c_str(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &stmt,
                           &tail) != SQLITE_OK) {
      return Result::error(db_error(db->handle));
    }
    // Text holding only whitespace or comments prepares to no statement.
    if (!stmt) return Result::error("empty statement");
    if (!only_separators(tail)) {
      sqlite3_finalize(stmt);
      return Result::error("one statement per call; scripts go through crypto_db_execute_batch");
    }
    // When 64 statements are cached the whole cache is flushed, not one entry evicted.
    if (db->statements.size() >= kStatementCacheSize) db->clear_statements();
    db->statements.emplace(sql, stmt);
  }

  // Runs on every return below, so a cached statement is never left mid-step or holding the last
  // call's values.
  struct Reset {
    sqlite3_stmt* s;
    ~Reset() {
      sqlite3_reset(s);
      sqlite3_clear_bindings(s);
    }
  } reset{stmt};

  if (Result bound = bind_params(db->handle, stmt, params); !bound.ok) return bound;
  Json out = Json::array();
  const int columns = sqlite3_column_count(stmt);
  for (;;) {
    int rc = sqlite3_step(stmt);
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) return Result::error(db_error(db->handle));
    // Statements run for their effect are still stepped to SQLITE_DONE.
    if (!rows) continue;
    Json row = Json::object();
    // Rows are keyed by column name; when two columns share a name, the later one overwrites the
    // earlier.
    for (int i = 0; i < columns; ++i) row[sqlite3_column_name(stmt, i)] = column_value(stmt, i);
    out.push_back(std::move(row));
  }
  if (rows) return Result::success(std::move(out));
  // lastInsertRowId belongs to the connection, so a statement that inserts nothing reports the
  // previous insert's id.
  return Result::success(Json{{"lastInsertRowId", static_cast<int64_t>(sqlite3_last_insert_rowid(db->handle))},
                              {"changes", static_cast<int64_t>(sqlite3_changes64(db->handle))}});
}

Result CryptoDatabases::execute(const std::string& name, const std::string& sql, const Json& params) {
  return run(name, sql, params, false);
}

Result CryptoDatabases::query(const std::string& name, const std::string& sql, const Json& params) {
  return run(name, sql, params, true);
}

Result CryptoDatabases::execute_batch(const std::string& name, const std::string& sql) {
  Db* db = find(name);
  if (!db) return Result::error("database " + name + " is not open");
  char* message = nullptr;
  // sqlite3_exec runs every statement in the text in order and stops at the first failure; earlier
  // statements stay applied.
  if (sqlite3_exec(db->handle, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
    std::string text = message ? message : db_error(db->handle);
    sqlite3_free(message);
    return Result::error(text);
  }
  return Result::success();
}

Result CryptoDatabases::close(const std::string& name) {
  if (!is_valid_crypto_db_name(name)) return Result::error("invalid database name");
  // Closing a name that is not open still succeeds. Erasing destroys the Db, which closes the
  // connection.
  dbs_.erase(name);
  return Result::success();
}

void CryptoDatabases::close_all() { dbs_.clear(); }

void register_crypto_db_commands(Bridge& bridge, std::shared_ptr<CryptoDatabases> dbs,
                                 std::shared_ptr<SerialWorker> worker) {
  // Argument checks happen on the calling thread; the database work on the worker.
  auto add = [&](const char* cmd, bool needs_sql, auto work) {
    bridge.add_granted_command(cmd, [dbs, worker, cmd = std::string(cmd), needs_sql, work](Invocation& inv) {
      const Json& args = inv.args;
      if (!args.contains("name") || !args["name"].is_string()) {
        return inv.respond(Result::error("invalid args `name` for command `" + cmd + "`: missing or not a string"));
      }
      if (needs_sql && (!args.contains("sql") || !args["sql"].is_string())) {
        return inv.respond(Result::error("invalid args `sql` for command `" + cmd + "`: missing or not a string"));
      }
      // Absent params become null, which binds nothing.
      Json params = args.contains("params") ? args["params"] : Json(nullptr);
      // args, params and respond are copied into the job because the Invocation does not outlive
      // this handler. A job the worker refuses is answered at once with kShuttingDown.
      if (!worker->post([dbs, work, args = inv.args, params = std::move(params), respond = inv.respond]() {
            // Commands without "sql" get an empty string, which open and close ignore.
            respond(work(*dbs, args["name"].get<std::string>(), args.value("sql", std::string()), params));
          })) {
        inv.respond(Result::error(kShuttingDown));
      }
    });
  };
  add("crypto_db_open", false,
      [](CryptoDatabases& d, const std::string& n, const std::string&, const Json&) { return d.open(n); });
  add("crypto_db_execute", true, [](CryptoDatabases& d, const std::string& n, const std::string& sql, const Json& p) {
    return d.execute(n, sql, p);
  });
  add("crypto_db_execute_batch", true,
      [](CryptoDatabases& d, const std::string& n, const std::string& sql, const Json&) {
        return d.execute_batch(n, sql);
      });
  add("crypto_db_query", true, [](CryptoDatabases& d, const std::string& n, const std::string& sql, const Json& p) {
    return d.query(n, sql, p);
  });
  add("crypto_db_close", false,
      [](CryptoDatabases& d, const std::string& n, const std::string&, const Json&) { return d.close(n); });
}

}  // namespace halvane
