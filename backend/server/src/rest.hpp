// The REST and RPC endpoints (/rest/v1): the query protocol of the client library, run inside one
// transaction per request under the caller's role with the JWT claims set, so row-level security decides.
#pragma once
#include <mutex>
#include <string>
#include <unordered_map>

#include "catalog.hpp"
#include "http_types.hpp"
#include "pg.hpp"
#include "rest_query.hpp"
#include "util.hpp"

namespace halvane {

struct Caller {
  std::string role;          // anon, authenticated, service_role
  nlohmann::json claims;     // verified JWT claims
};

// Sets the caller's role and JWT claims for the rest of the current transaction (auth.uid(), policies), with
// a statement timeout; refuses an access token whose session has ended (PT401).
void act_as(pg::Connection& c, const Caller& caller, int timeout_ms = 5000);
// The statement behind act_as for claims given as JSON text; with `req`, the request's method and path too.
// With `for_session`, the settings outlast the transaction (until the connection's next user changes them).
std::pair<std::string, pg::Params> caller_context(const std::string& role, std::string claims_json, const std::string& sub,
                                                  const std::string& session, int timeout_ms,
                                                  const Request* req = nullptr, bool for_session = false);

class RestHandler {
 public:
  RestHandler(pg::Pool& pool, CatalogCache& catalog, int statement_timeout_ms = 5000)
      : pool_(pool), catalog_(catalog), statement_timeout_ms_(statement_timeout_ms) {}
  // `path` is the part after /rest/v1/ (a table name, or rpc/NAME).
  Response handle(const Request& req, const std::string& path, const Caller& caller);

 private:
  Response table(const Request& req, const std::string& name, const Caller& caller);
  Response rpc(const Request& req, const std::string& name, const Caller& caller);
  pg::Pool& pool_;
  CatalogCache& catalog_;
  int statement_timeout_ms_;
  // Account look-ups before sign-in (username → e-mail, sign-up pre-checks), per client address: bursts of
  // 30, one more every 2 seconds.
  RateLimiter lookups_{30, 0.5};
};

// Status, code and body of a PostgreSQL error as the client library expects them.
Response postgres_error_response(const std::string& sqlstate, const std::string& message, const std::string& detail,
                                 const std::string& hint, const std::string& role);

}  // namespace halvane
