// PostgreSQL access: a fixed pool of libpq connections with per-connection prepared statements.
#pragma once
#include <libpq-fe.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

namespace halvane::pg {

using Params = std::vector<std::optional<std::string>>;

// A database error with its SQLSTATE and fields, as PostgreSQL reported it.
struct Error : std::runtime_error {
  std::string sqlstate, detail, hint;
  Error(std::string message, std::string sqlstate_, std::string detail_, std::string hint_)
      : std::runtime_error(std::move(message)), sqlstate(std::move(sqlstate_)), detail(std::move(detail_)),
        hint(std::move(hint_)) {}
};

class Result {
 public:
  Result() = default;
  explicit Result(PGresult* r) : r_(r, PQclear) {}
  int rows() const { return r_ ? PQntuples(r_.get()) : 0; }
  int cols() const { return r_ ? PQnfields(r_.get()) : 0; }
  bool null(int row, int col) const { return PQgetisnull(r_.get(), row, col); }
  std::string get(int row, int col) const { return PQgetvalue(r_.get(), row, col); }
  std::optional<std::string> opt(int row, int col) const {
    if (null(row, col)) return std::nullopt;
    return get(row, col);
  }
  long long affected() const {
    const char* n = r_ ? PQcmdTuples(r_.get()) : "";
    return *n ? std::stoll(n) : 0;
  }

 private:
  std::shared_ptr<PGresult> r_;
};

using Statements = std::vector<std::pair<std::string, Params>>;

// What one statement of a pipeline came to: its result, or its error (also for a statement skipped after an
// earlier error of its segment).
struct Outcome {
  std::optional<Result> result;
  std::optional<Error> error;
};

class Connection {
 public:
  explicit Connection(const std::string& conninfo);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Runs one or more statements without parameters.
  Result exec(const std::string& sql);
  // Runs a parameterised statement (text parameters, types inferred), prepared once per connection.
  Result query(const std::string& sql, const Params& params = {});
  // Runs the statements as one transaction in one round trip (pipeline mode). Throws the first error,
  // leaving the transaction rolled back.
  std::vector<Result> pipeline_transaction(const Statements& statements);
  // Sends every segment in one round trip, each ending in a synchronisation point: an error skips the rest of
  // its segment only. Outside an explicit transaction, each segment is a transaction of its own.
  std::vector<Outcome> pipeline(const std::vector<Statements>& segments);
  bool healthy() const;
  void reset();
  PGconn* raw() { return conn_; }
  // The caller context (role, claims, settings) its user left on this session, as that user named it; empty:
  // none. Pool::acquire hands out only connections without one.
  const std::string& context() const { return context_; }
  void set_context(std::string context) { context_ = std::move(context); }

 private:
  Result check(PGresult* r);
  Error error_of(PGresult* r);
  void forget_prepared();
  // Statement texts vary with the request (filters, columns): past this many, the connection starts afresh.
  static constexpr size_t kMaxPrepared = 2000;
  std::string conninfo_;
  PGconn* conn_ = nullptr;
  std::unordered_map<std::string, std::string> prepared_;
  unsigned long statement_counter_ = 0;
  std::string context_;
};

class Pool;

// A connection borrowed from the pool; returned on destruction (reset if broken).
class Lease {
 public:
  Lease(Pool* pool, std::unique_ptr<Connection> c) : pool_(pool), conn_(std::move(c)) {}
  Lease(Lease&& o) noexcept = default;
  ~Lease();
  Connection* operator->() { return conn_.get(); }
  Connection& operator*() { return *conn_; }

 private:
  Pool* pool_;
  std::unique_ptr<Connection> conn_;
};

class Pool {
 public:
  Pool(std::string conninfo, size_t size);
  // A connection whose session carries no caller context (one that does is reset first).
  Lease acquire();
  // Any connection, preferably one whose session already carries `context`.
  Lease acquire_for(const std::string& context);
  void release(std::unique_ptr<Connection> c);
  const std::string& conninfo() const { return conninfo_; }

 private:
  std::unique_ptr<Connection> take(const std::string& context);
  std::string conninfo_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::unique_ptr<Connection>> idle_;
};

// Runs `fn` inside BEGIN/COMMIT on a leased connection; rolls back when it throws.
template <class Fn>
auto transaction(Pool& pool, Fn&& fn) {
  Lease c = pool.acquire();
  c->exec("begin");
  try {
    if constexpr (std::is_void_v<decltype(fn(*c))>) {
      fn(*c);
      c->exec("commit");
    } else {
      auto r = fn(*c);
      c->exec("commit");
      return r;
    }
  } catch (...) {
    try {
      c->exec("rollback");
    } catch (...) {
    }
    throw;
  }
}

std::string quote_ident(const std::string& name);
std::string quote_literal(const std::string& text);

}  // namespace halvane::pg
