#include "pg.hpp"

#include <optional>

namespace halvane::pg {

Connection::Connection(const std::string& conninfo) {
  conn_ = PQconnectdb(conninfo.c_str());
  if (PQstatus(conn_) != CONNECTION_OK) {
    std::string msg = PQerrorMessage(conn_);
    PQfinish(conn_);
    conn_ = nullptr;
    throw Error("could not connect to PostgreSQL: " + msg, "08006", "", "");
  }
  PQsetNoticeProcessor(conn_, [](void*, const char*) {}, nullptr);
}

Connection::~Connection() {
  if (conn_) PQfinish(conn_);
}

bool Connection::healthy() const { return conn_ && PQstatus(conn_) == CONNECTION_OK; }

void Connection::reset() {
  PQreset(conn_);
  prepared_.clear();
}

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

std::vector<Result> Connection::pipeline_transaction(const std::vector<std::pair<std::string, Params>>& statements) {
  if (!PQenterPipelineMode(conn_)) throw Error("could not enter pipeline mode", "08006", "", "");
  struct Sent {
    int statement;          // index into statements, -1 for begin/commit
    bool prepare = false;   // a PQsendPrepare result
    std::string sql, name;
  };
  std::vector<Sent> sent;
  bool send_ok = PQsendQueryParams(conn_, "begin", 0, nullptr, nullptr, nullptr, nullptr, 0);
  sent.push_back({-1});
  std::vector<std::vector<const char*>> values(statements.size());
  for (size_t i = 0; i < statements.size() && send_ok; ++i) {
    const auto& [sql, params] = statements[i];
    for (const auto& p : params) values[i].push_back(p ? p->c_str() : nullptr);
    auto it = prepared_.find(sql);
    std::string name = it != prepared_.end() ? it->second : "p" + std::to_string(prepared_.size() + 1) + "_" + std::to_string(i);
    if (it == prepared_.end()) {
      send_ok = send_ok && PQsendPrepare(conn_, name.c_str(), sql.c_str(), static_cast<int>(params.size()), nullptr);
      sent.push_back({static_cast<int>(i), true, sql, name});
    }
    send_ok = send_ok && PQsendQueryPrepared(conn_, name.c_str(), static_cast<int>(params.size()), values[i].data(),
                                             nullptr, nullptr, 0);
    sent.push_back({static_cast<int>(i), false, sql, name});
  }
  send_ok = send_ok && PQsendQueryParams(conn_, "commit", 0, nullptr, nullptr, nullptr, nullptr, 0);
  sent.push_back({-1});
  send_ok = send_ok && PQpipelineSync(conn_);
  std::vector<Result> results(statements.size());
  std::optional<Error> first_error;
  if (!send_ok) first_error = Error(PQerrorMessage(conn_), "08006", "", "");
  for (const auto& s : sent) {
    if (!send_ok) break;
    PGresult* r;
    while ((r = PQgetResult(conn_)) != nullptr) {
      auto st = PQresultStatus(r);
      if (st == PGRES_FATAL_ERROR && !first_error) first_error = error_of(r);
      bool ok = st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK;
      if (ok && s.prepare) prepared_.emplace(s.sql, s.name);
      if (ok && !s.prepare && s.statement >= 0) {
        results[static_cast<size_t>(s.statement)] = Result(r);
      } else {
        PQclear(r);
      }
    }
  }
  // Drain up to the synchronisation point.
  while (send_ok) {
    PGresult* r = PQgetResult(conn_);
    if (!r) {
      if (PQstatus(conn_) != CONNECTION_OK) break;
      continue;
    }
    bool sync = PQresultStatus(r) == PGRES_PIPELINE_SYNC;
    PQclear(r);
    if (sync) break;
  }
  PQexitPipelineMode(conn_);
  if (PQtransactionStatus(conn_) != PQTRANS_IDLE) {
    PGresult* r = PQexec(conn_, "rollback");
    if (r) PQclear(r);
  }
  if (first_error) throw *first_error;
  return results;
}

Result Connection::exec(const std::string& sql) { return check(PQexec(conn_, sql.c_str())); }

Result Connection::query(const std::string& sql, const Params& params) {
  std::vector<const char*> values;
  values.reserve(params.size());
  for (const auto& p : params) values.push_back(p ? p->c_str() : nullptr);
  auto it = prepared_.find(sql);
  if (it == prepared_.end()) {
    if (prepared_.size() >= 2000) {
      check(PQexec(conn_, "deallocate all"));
      prepared_.clear();
    }
    std::string name = "s" + std::to_string(prepared_.size() + 1);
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

Lease Pool::acquire() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return !idle_.empty(); });
  auto c = std::move(idle_.back());
  idle_.pop_back();
  lock.unlock();
  if (!c->healthy()) c->reset();
  return Lease(this, std::move(c));
}

void Pool::release(std::unique_ptr<Connection> c) {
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

std::string quote_ident(const std::string& name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

std::string quote_literal(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') out += '\'';
    out += c;
  }
  return out + "'";
}

}  // namespace halvane::pg
