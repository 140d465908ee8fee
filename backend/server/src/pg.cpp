/*
 * Wraps libpq. Connection runs plain, prepared and pipelined statements and turns failed results
 * into Error with the server's SQLSTATE, or 08006 when there is none. Pool keeps a fixed set of
 * connections and hands them out as Lease objects that return them when destroyed. Each connection
 * maps the SQL texts it has prepared to their names and carries a context string, so a caller's
 * settings can be found again by that caller.
 */
#include "pg.hpp"

#include <algorithm>
#include <optional>

namespace halvane::pg {

Connection::Connection(const std::string& conninfo) : conninfo_(conninfo) {
  conn_ = PQconnectdb(conninfo.c_str());
  if (PQstatus(conn_) != CONNECTION_OK) {
    std::string msg = PQerrorMessage(conn_);
    PQfinish(conn_);
    conn_ = nullptr;
    throw Error("could not connect to PostgreSQL: " + msg, "08006", "", "");
  }
  // Server notices are discarded instead of going to libpq's default printer on stderr.
  PQsetNoticeProcessor(conn_, [](void*, const char*) {}, nullptr);
}

Connection::~Connection() {
  if (conn_) PQfinish(conn_);
}

bool Connection::healthy() const { return conn_ && PQstatus(conn_) == CONNECTION_OK; }

// PQreset reconnects with the same parameters; server-side prepared statements and session
// settings are gone, so the name map and the context are cleared as well.
void Connection::reset() {
  PQreset(conn_);
  prepared_.clear();
  context_.clear();
}

// Owns r from here: it is kept in the Result on success, or cleared before throwing. A null result
// counts as a fatal error, with the message taken from the connection.
Result Connection::check(PGresult* r) {
  auto st = r ? PQresultStatus(r) : PGRES_FATAL_ERROR;
  if (st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK || st == PGRES_EMPTY_QUERY) return Result(r);
  auto field = [&](int code) {
    const char* v = r ? PQresultErrorField(r, code) : nullptr;
    return std::string(v ? v : "");
  };
  std::string message = field(PG_DIAG_MESSAGE_PRIMARY);
  if (message.empty()) message = PQerrorMessage(conn_);
  Error e(message, field(PG_DIAG_SQLSTATE), field(PG_DIAG_MESSAGE_DETAIL), field(PG_DIAG_MESSAGE_HINT));
  if (r) PQclear(r);
  if (e.sqlstate.empty()) e.sqlstate = "08006";
  throw e;
}

Error Connection::error_of(PGresult* r) {
  auto field = [&](int code) {
    const char* v = r ? PQresultErrorField(r, code) : nullptr;
    return std::string(v ? v : "");
  };
  std::string message = field(PG_DIAG_MESSAGE_PRIMARY);
  if (message.empty()) message = PQerrorMessage(conn_);
  std::string state = field(PG_DIAG_SQLSTATE);
  return Error(message, state.empty() ? "08006" : state, field(PG_DIAG_MESSAGE_DETAIL), field(PG_DIAG_MESSAGE_HINT));
}

std::vector<Outcome> Connection::pipeline(const std::vector<Statements>& segments) {
  size_t count = 0;
  for (const auto& seg : segments) count += seg.size();
  // The prepared-statement cache is emptied first if this batch could push it past kMaxPrepared.
  if (prepared_.size() + count > kMaxPrepared) forget_prepared();
  if (!PQenterPipelineMode(conn_)) throw Error("could not enter pipeline mode", "08006", "", "");
  struct Sent {
    size_t statement;       // index into the outcomes; for a sync point, unused
    bool prepare = false;   // a PQsendPrepare result
    bool sync = false;
    const std::string* sql = nullptr;
    std::string name;
  };
  std::vector<Sent> sent;
  std::vector<Outcome> outcomes(count);
  std::vector<std::vector<const char*>> values(count);
  bool send_ok = true;
  size_t i = 0;
  for (const auto& seg : segments) {
    for (const auto& [sql, params] : seg) {
      if (!send_ok) break;
      // values[i] points into the caller's strings, which must outlive the call; an empty optional
      // is sent as SQL NULL.
      for (const auto& p : params) values[i].push_back(p ? p->c_str() : nullptr);
      auto it = prepared_.find(sql);
      // A new text is prepared and executed in the same pipeline; its name is recorded in
      // prepared_ only after the prepare's result comes back OK.
      std::string name = it != prepared_.end() ? it->second : "p" + std::to_string(++statement_counter_);
      if (it == prepared_.end()) {
        send_ok = PQsendPrepare(conn_, name.c_str(), sql.c_str(), static_cast<int>(params.size()), nullptr);
        sent.push_back({i, true, false, &sql, name});
      }
      send_ok = send_ok && PQsendQueryPrepared(conn_, name.c_str(), static_cast<int>(params.size()), values[i].data(),
                                               nullptr, nullptr, 0);
      sent.push_back({i, false, false, &sql, name});
      ++i;
    }
    // Each segment ends with its own sync, so each segment is a separate implicit transaction, and
    // an error aborts only the rest of its own segment.
    send_ok = send_ok && PQpipelineSync(conn_);
    sent.push_back({0, false, true});
  }
  std::optional<Error> broken;
  if (!send_ok) broken = Error(PQerrorMessage(conn_), "08006", "", "");
  // Results are read back in the order they were sent; only the first error of each statement is
  // kept, and statements skipped after an error in their segment get 25P02.
  for (const auto& s : sent) {
    if (broken) break;
    if (s.sync) {
      // The synchronisation point: one result, no terminating null.
      PGresult* r = PQgetResult(conn_);
      bool ok = r && PQresultStatus(r) == PGRES_PIPELINE_SYNC;
      if (r) PQclear(r);
      if (!ok) broken = Error(PQerrorMessage(conn_), "08006", "", "");
      continue;
    }
    Outcome& o = outcomes[s.statement];
    PGresult* r;
    while ((r = PQgetResult(conn_)) != nullptr) {
      auto st = PQresultStatus(r);
      bool ok = st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK;
      if (st == PGRES_FATAL_ERROR && !o.error) o.error = error_of(r);
      if (st == PGRES_PIPELINE_ABORTED && !o.error) o.error = Error("skipped after an earlier error", "25P02", "", "");
      if (ok && s.prepare) prepared_.emplace(*s.sql, s.name);
      if (ok && !s.prepare) {
        o.result = Result(r);
      } else {
        PQclear(r);
      }
    }
    if (PQstatus(conn_) != CONNECTION_OK) broken = Error(PQerrorMessage(conn_), "08006", "", "");
  }
  if (broken) {
    // The connection is in no state to reuse: it starts afresh.
    PQfinish(conn_);
    conn_ = PQconnectdb(conninfo_.c_str());
    PQsetNoticeProcessor(conn_, [](void*, const char*) {}, nullptr);
    prepared_.clear();
    context_.clear();
    throw *broken;
  }
  PQexitPipelineMode(conn_);
  // A segment left open, for example by a begin without a commit, is rolled back so the connection
  // is idle again.
  if (PQtransactionStatus(conn_) != PQTRANS_IDLE) {
    PGresult* r = PQexec(conn_, "rollback");
    if (r) PQclear(r);
  }
  return outcomes;
}

// No begin/commit: what a pipeline sends up to its synchronisation point runs as one implicit transaction,
// committed at the sync, or rolled back there after the first error. Settings made local to the transaction
// (the caller's role and claims) end with it.
std::vector<Result> Connection::pipeline_transaction(const Statements& statements) {
  auto outcomes = pipeline({statements});
  std::vector<Result> results;
  results.reserve(outcomes.size());
  // The first failed statement's error is thrown; a statement that produced no result gets an
  // empty Result.
  for (auto& o : outcomes) {
    if (o.error) throw *o.error;
    results.push_back(std::move(o.result).value_or(Result()));
  }
  return results;
}

void Connection::forget_prepared() {
  check(PQexec(conn_, "deallocate all"));
  prepared_.clear();
}

Result Connection::exec(const std::string& sql) { return check(PQexec(conn_, sql.c_str())); }

// Each distinct SQL text is prepared once per connection under a name s1, s2, ... and then reused
// by text; when kMaxPrepared entries exist, all are deallocated before a new one is added.
Result Connection::query(const std::string& sql, const Params& params) {
  std::vector<const char*> values;
  values.reserve(params.size());
  for (const auto& p : params) values.push_back(p ? p->c_str() : nullptr);
  auto it = prepared_.find(sql);
  if (it == prepared_.end()) {
    if (prepared_.size() >= kMaxPrepared) forget_prepared();
    std::string name = "s" + std::to_string(++statement_counter_);
    check(PQprepare(conn_, name.c_str(), sql.c_str(), static_cast<int>(params.size()), nullptr));
    it = prepared_.emplace(sql, name).first;
  }
  try {
    return check(PQexecPrepared(conn_, it->second.c_str(), static_cast<int>(params.size()), values.data(), nullptr,
                                nullptr, 0));
  } catch (const Error& e) {
    // A statement prepared before a schema change may need re-planning with new result types.
    if (e.sqlstate == "0A000" && std::string(e.what()).find("cached plan") != std::string::npos) {
      return check(PQexecParams(conn_, sql.c_str(), static_cast<int>(params.size()), nullptr, values.data(), nullptr,
                                nullptr, 0));
    }
    throw;
  }
}

Lease::~Lease() {
  if (conn_ && pool_) pool_->release(std::move(conn_));
}

Pool::Pool(std::string conninfo, size_t size) : conninfo_(std::move(conninfo)) {
  for (size_t i = 0; i < size; ++i) idle_.push_back(std::make_unique<Connection>(conninfo_));
}

// The connection wanted, else (for a caller context) one set for some other caller, leaving those without a
// context to the server's own work, else the one used last.
std::unique_ptr<Connection> Pool::take(const std::string& context) {
  std::unique_lock lock(mu_);
  // Blocks until some connection is idle; the pool never grows beyond the size it was built with.
  cv_.wait(lock, [&] { return !idle_.empty(); });
  // The search starts at the back, where released connections are appended, so the most recently
  // used match wins.
  auto it = std::find_if(idle_.rbegin(), idle_.rend(), [&](const auto& c) { return c->context() == context; });
  if (it == idle_.rend() && !context.empty())
    it = std::find_if(idle_.rbegin(), idle_.rend(), [&](const auto& c) { return !c->context().empty(); });
  // std::next(it).base() turns the reverse iterator into a forward iterator to the same element;
  // with no match the last, most recently released, connection is taken.
  auto pick = it == idle_.rend() ? idle_.end() - 1 : std::next(it).base();
  auto c = std::move(*pick);
  idle_.erase(pick);
  lock.unlock();
  if (!c->healthy()) c->reset();
  return c;
}

Lease Pool::acquire() {
  auto c = take("");
  if (!c->context().empty()) {
    try {
      // A connection that carries some caller's context has its role and settings reset before
      // server work; if the reset fails, it is reconnected instead.
      c->exec("reset role; reset all");
      c->set_context("");
    } catch (const Error&) {
      c->reset();
    }
  }
  return Lease(this, std::move(c));
}

// The connection comes back with its context as found: the requested one, another caller's, or
// empty.
Lease Pool::acquire_for(const std::string& context) { return Lease(this, take(context)); }

void Pool::release(std::unique_ptr<Connection> c) {
  // An open or failed transaction is rolled back before the connection becomes idle again.
  if (PQtransactionStatus(c->raw()) != PQTRANS_IDLE) {
    PGresult* r = PQexec(c->raw(), "rollback");
    if (r) PQclear(r);
  }
  {
    std::lock_guard lock(mu_);
    idle_.push_back(std::move(c));
  }
  cv_.notify_one();
}

// Doubles embedded double quotes, e.g. a"b becomes "a""b".
std::string quote_ident(const std::string& name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

// Doubles single quotes, e.g. it's becomes 'it''s'; backslashes are kept as they are.
std::string quote_literal(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') out += '\'';
    out += c;
  }
  return out + "'";
}

}  // namespace halvane::pg
