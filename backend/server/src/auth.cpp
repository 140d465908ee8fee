/*
 * Serves the e-mail and password sign-in endpoints: handle picks a handler by path and method, and
 * each handler reads the JSON body and query, validates them, then does its database work inside
 * one pg::transaction through a Ctx, which mints sessions, access and refresh tokens, one-time
 * link tokens and PKCE flow states. Every refusal is thrown as an AuthError by deny and becomes a
 * JSON error reply in handle, which also maps data and constraint errors from the database to 422.
 * Link tokens, refresh tokens and auth codes are stored only as SHA-256 hashes; the raw values
 * leave only in mail links, redirects and replies. Argon2id work is capped by a shared limiter,
 * and new hashes are computed before a transaction takes a connection.
 */
#include "auth.hpp"

#include <sodium.h>

#include <functional>
#include <regex>

#include "jwt.hpp"
#include "util.hpp"

namespace halvane {

using nlohmann::json;

namespace {

// Argon2id cost settings used by hash_password; check_password reads the cost back from the stored
// hash string instead.
constexpr unsigned long long kPwOps = 2;
constexpr size_t kPwMem = 19u * 1024 * 1024;  // argon2id, 19 MiB, 2 passes
// One-time link tokens are accepted only while created_at lies within this many seconds (one day),
// checked in SQL by verify_link and verify_post.
constexpr int kLinkLifetime = 24 * 3600;
// Seconds an issued PKCE auth code stays exchangeable, measured from auth_code_issued_at in the
// pkce grant.
constexpr int kFlowLifetime = 600;
// Longer redirect targets are refused before any URL parsing is done.
constexpr size_t kMaxRedirect = 2048;
// one_time_token keeps the newest kMaxPendingSignups - 1 sign-up tokens and then adds one, so at
// most this many are live at once.
constexpr int kMaxPendingSignups = 5;  // live sign-up links per pending account

// Thrown by deny and caught only in handle, which turns it into the JSON error reply; code and
// message are each sent under two keys.
struct AuthError {
  int status;
  std::string code, message;
};

// Never returns, so a handler can call it as a guard and carry on as if the check passed.
[[noreturn]] void deny(int status, const std::string& code, const std::string& message) {
  throw AuthError{status, code, message};
}

// Every JSON answer goes through here so that each one carries the same API version header.
Response reply(int status, const json& body) {
  Response r = Response::json(status, body);
  r.set("X-Supabase-Api-Version", "2024-01-01");
  return r;
}

// An empty or whitespace-only body counts as an empty object. Anything else must parse to an
// object: a parse failure, which parse_json reports as a discarded value, fails is_object just
// like an array or a number does, and both give 400.
json body_of(const Request& req) {
  if (trim(req.body).empty()) return json::object();
  json j = parse_json(req.body);
  if (!j.is_object()) deny(400, "bad_json", "Could not parse request body as JSON (or it nests too deeply)");
  return j;
}

// A missing key and a non-string value both give "", so for example {"password": 123} reads as no
// password at all.
std::string str(const json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Only the first occurrence of a repeated parameter counts; an absent parameter gives "".
std::string query_param(const Request& req, const std::string& name) {
  for (const auto& [k, v] : parse_query_string(req.query))
    if (k == name) return v;
  return "";
}

std::string normalize_email(const std::string& e) { return to_lower(trim(e)); }

void check_email(const std::string& email) {
  static const std::regex re(R"(^[^\s@"<>(),;:\\]+@[A-Za-z0-9](?:[A-Za-z0-9-]*[A-Za-z0-9])?(?:\.[A-Za-z0-9](?:[A-Za-z0-9-]*[A-Za-z0-9])?)+$)");
  // The empty check has to come first so that a missing address gets this message rather than the
  // format one.
  if (email.empty()) deny(400, "validation_failed", "Anonymous sign-ins are disabled");
  // The limit of 254 is in bytes and is checked before the regex runs.
  if (email.size() > 254 || !std::regex_match(email, re))
    deny(400, "validation_failed", "Unable to validate email address: invalid format");
}

// The bounds count bytes, not characters; the upper bound caps the input that reaches Argon2id.
void check_new_password(const std::string& pw) {
  if (pw.size() < 6) deny(422, "weak_password", "Password should be at least 6 characters.");
  if (pw.size() > 1024) deny(422, "weak_password", "Password is too long.");
}

// A missing row is a 404 AuthError, while an unreadable record throws runtime_error, which handle
// does not catch and so passes on to its caller.
json user_json(pg::Connection& c, const std::string& id) {
  auto r = c.query("select auth.user_json(u)::text from auth.users u where u.id = $1::uuid", {id});
  if (r.rows() == 0) deny(404, "user_not_found", "User not found");
  json j = parse_json(r.get(0, 0));
  if (!j.is_object()) throw std::runtime_error("unreadable user record");
  return j;
}

std::string with_fragment(std::string target, const std::string& fragment) {
  if (auto h = target.find('#'); h != std::string::npos) target.resize(h);
  return target + "#" + fragment;
}

std::string with_query(std::string target, const std::string& key, const std::string& value) {
  std::string frag;
  if (auto h = target.find('#'); h != std::string::npos) {
    frag = target.substr(h);
    target.resize(h);
  }
  target += (target.find('?') == std::string::npos ? "?" : "&") + key + "=" + url_encode(value);
  return target + frag;
}

// 303 makes the browser follow with a GET to the Location, whatever the method of the request.
Response redirect(const std::string& location) {
  Response r;
  r.status = 303;
  r.set("Location", location);
  return r;
}

}  // namespace

// At least one hashing slot is always configured, even when hashing_threads is 0.
AuthHandler::AuthHandler(pg::Pool& pool, AuthConfig config, Mailer& mailer)
    : pool_(pool), cfg_(std::move(config)), mailer_(mailer), hashers_(std::max<size_t>(1, cfg_.hashing_threads)) {
  // A hash of a random secret that no password matches, so sign-in with an unknown address still
  // pays for a full verify (see token).
  dummy_hash_ = hash_password(random_token(16));
}

// The per-IP limit is asked first; when it refuses, the per-address limiter is not consulted for
// that request.
void AuthHandler::limit_mail(const Request& req, const std::string& email) {
  if (!mail_by_ip_.allow(req.client_ip) || !mail_by_address_.allow(email))
    deny(429, "over_email_send_rate_limit", "Email rate limit exceeded");
}

// Each hash takes 19 MiB: a few at a time, whatever the number of sign-in attempts.
KeyedLimiter::Slot AuthHandler::hashing_slot() const {
  // Every hash shares the empty key, so the slot count bounds all hashing in the handler together.
  // A slot that cannot be had within 20 seconds turns into 429 instead of a queue that keeps
  // growing; the caller keeps the returned slot in scope for the whole hash.
  auto slot = hashers_.acquire("", std::chrono::seconds(20));
  if (!slot) deny(429, "over_request_rate_limit", "Request rate limit reached");
  return slot;
}

// Both hash_password and check_password hold a hashing slot while Argon2id runs.
std::string AuthHandler::hash_password(const std::string& pw) const {
  auto slot = hashing_slot();
  char out[crypto_pwhash_STRBYTES];
  // A failure here is treated as memory exhaustion and thrown as runtime_error rather than
  // AuthError.
  if (crypto_pwhash_str_alg(out, pw.data(), pw.size(), kPwOps, kPwMem, crypto_pwhash_ALG_ARGON2ID13) != 0)
    throw std::runtime_error("password hashing ran out of memory");
  // The result is the encoded string form, which carries algorithm, cost and salt, so
  // crypto_pwhash_str_verify needs nothing else.
  return out;
}

bool AuthHandler::check_password(const std::string& hash, const std::string& pw) const {
  auto slot = hashing_slot();
  return crypto_pwhash_str_verify(hash.c_str(), pw.data(), pw.size()) == 0;
}

// Only the origin (scheme, host and port) is compared, so any path on an allowed origin passes.
// Callers fall back to site_url when this returns false.
bool AuthHandler::redirect_allowed(const std::string& url) const {
  if (url.size() > kMaxRedirect) return false;
  std::string o = url_origin(url);  // parsed: scheme, host, port; user info and odd forms give no origin
  if (o.empty()) return false;
  if (o == url_origin(cfg_.site_url) || o == url_origin(cfg_.api_url) || o == "https://halvane.localhost" ||
      o == "halvane://localhost")
    return true;
  for (const auto& r : cfg_.redirect_origins)
    if (o == url_origin(r)) return true;
  return loopback_origin(o);  // development servers on this machine (any port)
}

namespace {

struct Ctx {
  const AuthConfig& cfg;
  pg::Connection& c;

  // Builds the claims of a signed access token. exp is iat plus access_token_ttl, and the amr
  // timestamp is the given time rather than now, so after a refresh it still names the time the
  // session was first created.
  std::string access_token(const json& user, const std::string& session_id, const std::string& method, int64_t at) {
    int64_t now = now_seconds();
    json claims = {{"aud", "authenticated"},
                   {"exp", now + cfg.access_token_ttl},
                   {"iat", now},
                   {"iss", cfg.api_url + "/auth/v1"},
                   {"sub", user["id"]},
                   {"email", user["email"]},
                   {"phone", ""},
                   {"app_metadata", user["app_metadata"]},
                   {"user_metadata", user["user_metadata"]},
                   {"role", "authenticated"},
                   {"aal", "aal1"},
                   {"amr", json::array({{{"method", method}, {"timestamp", at}}})},
                   {"session_id", session_id},
                   {"is_anonymous", false}};
    return jwt::sign(claims, cfg.jwt_secret);
  }

  // Only the SHA-256 hex of the token is stored; parent is the hash of the token it replaces, and
  // an empty parent is written as NULL for a first token.
  std::string new_refresh_token(const std::string& user_id, const std::string& session_id, const std::string& parent) {
    std::string token = random_token(24);
    c.query("insert into auth.refresh_tokens (token_hash, user_id, session_id, parent_hash) values ($1, $2::uuid, $3::uuid, $4)",
            {sha256_hex(token), user_id, session_id, parent.empty() ? std::nullopt : std::optional<std::string>(parent)});
    return token;
  }

  // The session JSON handed back by every sign-in path; expires_at and expires_in describe the
  // access token only.
  json session_body(const json& user, const std::string& session_id, const std::string& refresh, const std::string& method,
                    int64_t at) {
    int64_t now = now_seconds();
    return {{"access_token", access_token(user, session_id, method, at)},
            {"token_type", "bearer"},
            {"expires_in", cfg.access_token_ttl},
            {"expires_at", now + cfg.access_token_ttl},
            {"refresh_token", refresh},
            {"user", user}};
  }

  // Creates the session row, stamps the sign-in time, and issues the first refresh token with no
  // parent; the user JSON is read after the update so it shows the new last_sign_in_at.
  json new_session(const std::string& user_id, const std::string& method) {
    std::string sid = uuid_v4();
    c.query("insert into auth.sessions (id, user_id, amr_method) values ($1::uuid, $2::uuid, $3)", {sid, user_id, method});
    c.query("update auth.users set last_sign_in_at = now(), updated_at = now() where id = $1::uuid", {user_id});
    std::string refresh = new_refresh_token(user_id, sid, "");
    return session_body(user_json(c, user_id), sid, refresh, method, now_seconds());
  }

  // A one-time link token; only its hash is stored. It replaces the user's earlier tokens of its type, except
  // sign-up links: each of those stays usable (the newest few), carrying the password of its own sign-up.
  std::string one_time_token(const std::string& user_id, const std::string& type, const std::string& relates_to,
                             const std::optional<std::string>& flow_id, const std::string& redirect_to,
                             const std::optional<std::string>& password_hash = std::nullopt) {
    // The sign-up branch deletes every sign-up token past the newest kMaxPendingSignups - 1
    // (offset 4). For example, with 5 live tokens the oldest is removed and the insert below
    // brings the count back to 5.
    if (type == "signup")
      c.query("delete from auth.one_time_tokens where id in (select id from auth.one_time_tokens where user_id = $1::uuid "
              "and token_type = $2 order by created_at desc offset $3)",
              {user_id, type, std::to_string(kMaxPendingSignups - 1)});
    else
      c.query("delete from auth.one_time_tokens where user_id = $1::uuid and token_type = $2", {user_id, type});
    // The raw token goes back to the caller for the mail link; the row keeps its hash, the
    // redirect target, an optional flow state and, for sign-ups, the password hash.
    std::string token = random_token(24);
    c.query("insert into auth.one_time_tokens (user_id, token_type, token_hash, relates_to, flow_state_id, redirect_to, "
            "password_hash) values ($1::uuid, $2, $3, $4, $5::uuid, $6, $7)",
            {user_id, type, sha256_hex(token), relates_to, flow_id, redirect_to, password_hash});
    return token;
  }

  // The address is confirmed by a sign-up link: the password of that sign-up becomes the account's, and the
  // other pending sign-up links end.
  void confirm_signup(const std::string& user_id, const std::optional<std::string>& password_hash) {
    // Coalesce keeps the first confirmation time if one exists, and keeps the stored password when
    // the link has no password hash, as with resend links.
    c.query("update auth.users set email_confirmed_at = coalesce(email_confirmed_at, now()), "
            "encrypted_password = coalesce($2, encrypted_password), updated_at = now() where id = $1::uuid",
            {user_id, password_hash});
    c.query("delete from auth.one_time_tokens where user_id = $1::uuid and token_type = 'signup'", {user_id});
  }

  // Without a code_challenge there is no PKCE flow, and verify_link later puts the session in the
  // redirect fragment instead of issuing a code. The method is lowercased and defaults to plain,
  // so "S256" is accepted and stored as "s256"; the challenge must be 43 to 128 characters long.
  std::optional<std::string> flow_state(const json& body, const std::string& user_id, const std::string& method) {
    std::string challenge = str(body, "code_challenge");
    if (challenge.empty()) return std::nullopt;
    std::string m = to_lower(str(body, "code_challenge_method"));
    if (m.empty()) m = "plain";
    if (m != "s256" && m != "plain") deny(400, "validation_failed", "Invalid code challenge method");
    if (challenge.size() < 43 || challenge.size() > 128)
      deny(400, "validation_failed", "Code challenge has to be between 43 and 128 characters");
    std::string id = uuid_v4();
    c.query("insert into auth.flow_state (id, user_id, code_challenge, code_challenge_method, authentication_method) "
            "values ($1::uuid, $2::uuid, $3, $4, $5)",
            {id, user_id, challenge, m, method});
    return id;
  }

  // The token and redirect target are URL-encoded; type is put in as it is, and callers pass only
  // fixed literals.
  std::string link(const std::string& token, const std::string& type, const std::string& redirect_to) {
    return cfg.api_url + "/auth/v1/verify?token=" + url_encode(token) + "&type=" + type +
           "&redirect_to=" + url_encode(redirect_to);
  }
};

}  // namespace

// Each route is matched on path and method together, so for example GET signup falls through to
// the 404.
Response AuthHandler::handle(const Request& req, const std::string& path) {
  try {
    const std::string& m = req.method;
    if (path == "signup" && m == "POST") return signup(req);
    if (path == "token" && m == "POST") return token(req);
    if (path == "verify" && m == "GET") return verify_get(req);
    if (path == "verify" && m == "POST") return verify_post(req);
    if (path == "recover" && m == "POST") return recover(req);
    if (path == "resend" && m == "POST") return resend(req);
    if (path == "user" && m == "GET") return get_user(req);
    if (path == "user" && m == "PUT") return put_user(req);
    if (path == "logout" && m == "POST") return logout(req);
    if (path == "health" && m == "GET")
      return reply(200, {{"name", "halvane-auth"}, {"description", "local Backend auth"}});
    if (path == "settings" && m == "GET")
      return reply(200, {{"external", {{"email", true}, {"phone", false}}},
                         {"disable_signup", false},
                         {"mailer_autoconfirm", false},
                         {"phone_autoconfirm", false},
                         {"sms_provider", ""}});
    deny(404, "not_found", "Not found");
  } catch (const AuthError& e) {
    // Both spellings of each field are sent so clients reading either key find the value.
    return reply(e.status, {{"code", e.code}, {"error_code", e.code}, {"message", e.message}, {"msg", e.message}});
  } catch (const pg::Error& e) {
    // 23505 is PostgreSQL's unique violation; when its message names a username constraint it gets
    // its own answer.
    if (e.sqlstate == "23505" && std::string(e.what()).find("username") != std::string::npos)
      return reply(422, {{"code", "username_taken"}, {"error_code", "username_taken"},
                         {"message", "Username is already taken."}, {"msg", "Username is already taken."}});
    // SQLSTATE classes 22 (data exception), 23 (integrity constraint) and P0001 (raised in a
    // function) count as validation failures and echo the database message. Every other database
    // error is rethrown to the caller.
    if (e.sqlstate.rfind("22", 0) == 0 || e.sqlstate.rfind("23", 0) == 0 || e.sqlstate == "P0001")
      return reply(422, {{"code", "validation_failed"}, {"error_code", "validation_failed"},
                         {"message", std::string("Database error saving user: ") + e.what()},
                         {"msg", std::string("Database error saving user: ") + e.what()}});
    throw;
  }
}

// Validation, rate limiting and hashing all happen before any connection is leased; the single
// transaction then either creates the account or reuses the pending one, and sends the
// confirmation mail.
Response AuthHandler::signup(const Request& req) {
  json body = body_of(req);
  std::string email = normalize_email(str(body, "email"));
  std::string password = str(body, "password");
  check_email(email);
  if (password.empty()) deny(422, "validation_failed", "Signup requires a valid password");
  check_new_password(password);
  json data = body.contains("data") && body["data"].is_object() ? body["data"] : json::object();
  std::string target = query_param(req, "redirect_to");
  if (!redirect_allowed(target)) target = cfg_.site_url;
  // Only the per-address mail limit is applied here; limit_mail, which also counts per IP, is used
  // by recover and resend.
  if (!mail_by_address_.allow(email)) deny(429, "over_email_send_rate_limit", "Email rate limit exceeded");
  // Hashed for every sign-up, new or repeated, because the sign-up token carries this hash either
  // way.
  std::string hash = hash_password(password);
  // For a pending account: does this sign-up repeat its password? Checked before the transaction, so no
  // connection waits on a hash; the transaction uses the answer only if that password is still the one.
  std::string pending_hash;
  bool same_password = false;
  {
    pg::Lease c = pool_.acquire();
    // Only unconfirmed accounts are read; a confirmed or absent account leaves pending_hash empty,
    // so no verify is spent on it.
    auto r = c->query("select coalesce(encrypted_password, '') from auth.users where email = $1 and email_confirmed_at is null",
                      {email});
    if (r.rows() > 0) pending_hash = r.get(0, 0);
  }
  if (!pending_hash.empty()) same_password = check_password(pending_hash, password);

  return pg::transaction(pool_, [&](pg::Connection& c) {
    Ctx ctx{cfg_, c};
    // for update locks the row so that two sign-ups on the same address inside the window run one
    // after the other.
    auto existing = c.query("select id, email_confirmed_at is not null, coalesce(encrypted_password, '') from auth.users "
                            "where email = $1 for update",
                            {email});
    std::string id;
    bool repeat = existing.rows() > 0;
    if (repeat) {
      // Column 1 is rendered by the database as "t" or "f".
      if (existing.get(0, 1) == "t") deny(422, "user_already_exists", "User already registered");
      // Someone signs up again on a pending address. Their link carries their own password; until one link is
      // used, a second password leaves none working (a resend link then confirms without choosing one, and
      // recovery sets it). The answer shows nothing of the pending account.
      id = existing.get(0, 0);
      // The stored password is cleared unless it is still the pending hash read earlier and that
      // hash matched this sign-up's password. For example, a second sign-up with password B on an
      // account holding A clears it, and a repeat with A leaves it alone. An already empty
      // password stays empty.
      if (!existing.get(0, 2).empty() && !(same_password && existing.get(0, 2) == pending_hash))
        c.query("update auth.users set encrypted_password = '' where id = $1::uuid", {id});
    } else {
      id = c.query("insert into auth.users (email, encrypted_password, raw_user_meta_data) values ($1, $2, $3::jsonb) "
                   "returning id",
                   {email, hash, data.dump()})
               .get(0, 0);
    }
    // The flow state, if any, is bound to the account id found or created above.
    auto flow = ctx.flow_state(body, id, "email/signup");
    // The token carries this sign-up's hash, so the link that is used sets the password of its own
    // sign-up in confirm_signup.
    std::string token = ctx.one_time_token(id, "signup", email, flow, target, hash);
    c.query("update auth.users set confirmation_sent_at = now() where id = $1::uuid", {id});
    std::string url = ctx.link(token, "signup", target);
    // The mail goes through the transaction's connection, so it is bound to the same unit of work
    // as the token rows.
    mailer_.send(c, email, "Confirm your signup",
                 "Follow this link to confirm your account:\n\n" + url + "\n\nIf you did not sign up, ignore this e-mail.\n",
                 {url});
    if (repeat) {
      // The same shape as a first sign-up's answer: a new id, the caller's own metadata.
      auto r = c.query("select auth.user_json(jsonb_populate_record(null::auth.users, jsonb_build_object("
                       "'id', gen_random_uuid(), 'aud', 'authenticated', 'role', 'authenticated', 'email', $1::text, "
                       "'confirmation_sent_at', now(), 'raw_app_meta_data', '{\"provider\": \"email\", \"providers\": [\"email\"]}'::jsonb, "
                       "'raw_user_meta_data', $2::jsonb, 'is_anonymous', false, 'created_at', now(), 'updated_at', now())))::text",
                       {email, data.dump()});
      return reply(200, parse_json(r.get(0, 0)));
    }
    return reply(200, user_json(c, id));
  });
}

// grant_type comes from the query string and every other input from the JSON body; an unknown
// grant ends in 400.
Response AuthHandler::token(const Request& req) {
  std::string grant = query_param(req, "grant_type");
  json body = body_of(req);
  if (grant == "password") {
    std::string email = normalize_email(str(body, "email"));
    std::string password = str(body, "password");
    if (email.empty() || password.empty()) deny(400, "validation_failed", "missing email or phone");
    // Either a busy address or a busy client IP is enough to refuse with 429.
    if (!signin_by_address_.allow(email) || !signin_by_ip_.allow(req.client_ip))
      deny(429, "over_request_rate_limit", "Request rate limit reached");
    std::string id, hash;
    bool confirmed = false;
    {
      pg::Lease c = pool_.acquire();
      // Banned accounts are left out here, so they fail exactly like unknown addresses.
      auto r = c->query("select id, encrypted_password, email_confirmed_at is not null from auth.users "
                        "where email = $1 and banned_until is null",
                        {email});
      if (r.rows() > 0) {
        id = r.get(0, 0);
        hash = r.get(0, 1);
        confirmed = r.get(0, 2) == "t";
      }
    }
    // Hash even for unknown addresses so timing does not reveal accounts.
    bool ok = check_password(hash.empty() ? dummy_hash_ : hash, password) && !hash.empty();
    if (!ok) deny(400, "invalid_credentials", "Invalid login credentials");
    // The unconfirmed case is reported only after the password has been proven.
    if (!confirmed) deny(400, "email_not_confirmed", "Email not confirmed");
    return pg::transaction(pool_, [&](pg::Connection& c) {
      Ctx ctx{cfg_, c};
      return reply(200, ctx.new_session(id, "password"));
    });
  }
  if (grant == "refresh_token") {
    std::string token = str(body, "refresh_token");
    if (token.empty()) deny(400, "validation_failed", "Refresh token is required");
    return pg::transaction(pool_, [&](pg::Connection& c) {
      Ctx ctx{cfg_, c};
      // Column 4 is the seconds since the token row was last touched, which for a revoked token is
      // the moment it was rotated. for update of t locks only the token row, so two refreshes of
      // one token run one after the other.
      auto r = c.query("select t.id, t.user_id, t.session_id, t.revoked, extract(epoch from now() - t.updated_at)::float8, "
                       "s.amr_method, extract(epoch from s.created_at)::bigint "
                       "from auth.refresh_tokens t join auth.sessions s on s.id = t.session_id "
                       "where t.token_hash = $1 for update of t",
                       {sha256_hex(token)});
      if (r.rows() == 0) deny(400, "refresh_token_not_found", "Invalid Refresh Token: Refresh Token Not Found");
      std::string tid = r.get(0, 0), uid = r.get(0, 1), sid = r.get(0, 2);
      // The hash of the presented token becomes the parent of the new one, for a normal rotation
      // and for a tolerated reuse alike.
      std::string parent_hash = sha256_hex(token);
      if (r.get(0, 3) == "t") {
        // A rotated token presented again: tolerated briefly (concurrent refreshes), otherwise it is
        // treated as stolen and the whole session ends.
        // Within the interval (another tab refreshing at the same moment) it gets a sibling token.
        if (std::stod(r.get(0, 4)) > cfg_.reuse_interval) {
          c.query("delete from auth.sessions where id = $1::uuid", {sid});
          // The session deletion is committed before deny throws, so the error that follows does
          // not take the deletion with it; the new begin leaves a transaction open for
          // pg::transaction to close.
          c.exec("commit");
          c.exec("begin");
          deny(400, "refresh_token_already_used", "Invalid Refresh Token: Already Used");
        }
      } else {
        // Rotation: the presented token is revoked and updated_at is stamped, which starts its
        // reuse window.
        c.query("update auth.refresh_tokens set revoked = true, updated_at = now() where id = $1", {tid});
      }
      c.query("update auth.sessions set updated_at = now() where id = $1::uuid", {sid});
      std::string fresh = ctx.new_refresh_token(uid, sid, parent_hash);
      // The session keeps its original amr method, and its creation time becomes the amr
      // timestamp.
      return reply(200, ctx.session_body(user_json(c, uid), sid, fresh, r.get(0, 5), std::stoll(r.get(0, 6))));
    });
  }
  if (grant == "pkce") {
    std::string code = str(body, "auth_code"), verifier = str(body, "code_verifier");
    if (code.empty() || verifier.empty()) deny(400, "validation_failed", "invalid request: both auth code and code verifier should be non-empty");
    return pg::transaction(pool_, [&](pg::Connection& c) {
      Ctx ctx{cfg_, c};
      // Deleting with returning makes the code single-use: an exchange that fails later in this
      // block has already claimed the flow row.
      auto r = c.query("delete from auth.flow_state where auth_code_hash = $1 returning user_id, code_challenge, "
                       "code_challenge_method, authentication_method, "
                       "extract(epoch from now() - auth_code_issued_at)::float8",
                       {sha256_hex(code)});
      // Column 4 is the age of the code in seconds; for example a code issued 700 seconds ago is
      // past the 600-second lifetime and refused as if unknown.
      if (r.rows() == 0 || std::stod(r.get(0, 4)) > kFlowLifetime)
        deny(404, "flow_state_not_found", "invalid flow state, no valid flow state found");
      // For s256 the challenge must equal base64url(SHA-256(verifier)); for plain it must equal
      // the verifier itself. The comparison runs in constant time.
      std::string expected = r.get(0, 2) == "s256" ? base64url_encode(sha256(verifier)) : verifier;
      if (!constant_time_equal(expected, r.get(0, 1)))
        deny(400, "bad_code_verifier", "code challenge does not match previously saved code verifier");
      // Flows begun by recovery give recovery sessions; every other flow gives otp.
      std::string method = r.get(0, 3) == "recovery" ? "recovery" : "otp";
      return reply(200, ctx.new_session(r.get(0, 0), method));
    });
  }
  deny(400, "unsupported_grant_type", "unsupported_grant_type");
}

// Browser link target: every outcome is a 303 to the checked redirect target, with the result in
// the fragment or the query.
Response AuthHandler::verify_get(const Request& req) {
  std::string token = query_param(req, "token"), type = query_param(req, "type");
  std::string target = query_param(req, "redirect_to");
  if (!redirect_allowed(target)) target = cfg_.site_url;
  auto fail_redirect = [&]() {
    return redirect(with_fragment(target, "error=access_denied&error_code=otp_expired&error_description=" +
                                              url_encode("Email link is invalid or has expired")));
  };
  if (token.empty()) return fail_redirect();
  std::vector<std::string> types;
  // Link types map to stored token types: invite shares the signup tokens, magiclink shares
  // recovery, and an e-mail change may match either of its two tokens.
  if (type == "signup" || type == "invite") types = {"signup"};
  else if (type == "recovery" || type == "magiclink") types = {"recovery"};
  else if (type == "email_change") types = {"email_change_current", "email_change_new"};
  else return fail_redirect();

  try {
    return verify_link(token, type, types, target, fail_redirect);
  } catch (const pg::Error& e) {
    // e.g. the new address of an e-mail change was taken meanwhile: the link answers with an error.
    return redirect(with_fragment(target, "error=server_error&error_code=unexpected_failure&error_description=" +
                                              url_encode(e.what())));
  }
}

Response AuthHandler::verify_link(const std::string& token, const std::string& type, const std::vector<std::string>& types,
                                  const std::string& target, const std::function<Response()>& fail_redirect) {
  return pg::transaction(pool_, [&](pg::Connection& c) -> Response {
    Ctx ctx{cfg_, c};
    std::optional<pg::Result> found;
    // The token is deleted by its hash under each candidate type in turn, and the first type that
    // matches wins, so a link works once. An expired token matches nothing and is not deleted
    // here.
    for (const auto& t : types) {
      auto r = c.query("delete from auth.one_time_tokens where token_hash = $1 and token_type = $2 "
                       "and created_at > now() - make_interval(secs => $3) "
                       "returning user_id, flow_state_id, token_type, relates_to, password_hash",
                       {sha256_hex(token), t, std::to_string(kLinkLifetime)});
      if (r.rows() > 0) {
        found = r;
        break;
      }
    }
    if (!found) return fail_redirect();
    std::string uid = found->get(0, 0);
    // A null flow_state_id becomes an empty optional, which means the session goes in the
    // fragment.
    std::optional<std::string> flow = found->opt(0, 1);
    std::string ttype = found->get(0, 2);
    if (ttype == "signup") {
      // Column 4 is the password hash stored with this sign-up token, or nothing when the link
      // came from resend.
      ctx.confirm_signup(uid, found->opt(0, 4));
    } else if (ttype == "recovery") {
      // A recovery link also proves the address, so it confirms an unconfirmed account.
      c.query("update auth.users set email_confirmed_at = coalesce(email_confirmed_at, now()), recovery_sent_at = null, "
              "updated_at = now() where id = $1::uuid",
              {uid});
      // Recovering the account ends its other sessions: whoever held one loses it.
      c.query("delete from auth.sessions where user_id = $1::uuid", {uid});
    } else {
      // The token that was used has already been deleted, so any row found here is the other half
      // of the double confirmation.
      auto left = c.query("select 1 from auth.one_time_tokens where user_id = $1::uuid and token_type like 'email_change_%'",
                          {uid});
      if (left.rows() > 0) {
        // Only the first of the two links gets here; the change itself waits for the second link.
        c.query("update auth.users set email_change_confirm_status = 1 where id = $1::uuid", {uid});
        return redirect(with_fragment(
            target, "message=" + url_encode("Confirmation link accepted. Please proceed to confirm link sent to the other email")));
      }
      // The second link applies the change. If the new address was taken meanwhile the database
      // refuses, and verify_get turns that into the server_error redirect.
      c.query("update auth.users set email = email_change, email_change = null, email_change_confirm_status = 0, "
              "email_change_sent_at = null, email_confirmed_at = now(), updated_at = now() where id = $1::uuid",
              {uid});
    }
    // Both e-mail change token types answer as email_change; other links echo the type they
    // arrived with, so a magiclink stays magiclink in the fragment.
    std::string link_type = ttype.rfind("email_change", 0) == 0 ? "email_change" : type;
    if (flow) {
      // The raw code leaves only in the redirect; the flow row keeps its hash and the issue time
      // for the pkce grant.
      std::string code = uuid_v4();
      auto r = c.query("update auth.flow_state set auth_code_hash = $2, auth_code_issued_at = now() where id = $1::uuid "
                       "returning 1",
                       {*flow, sha256_hex(code)});
      // If the flow row is gone, no code can be issued and the flow falls through to a session in
      // the fragment.
      if (r.rows() > 0) return redirect(with_query(target, "code", code));
    }
    json s = ctx.new_session(uid, ttype == "recovery" ? "recovery" : "otp");
    // The fragment carries the session in the query-string form that browser clients read from the
    // URL.
    std::string frag = "access_token=" + url_encode(s["access_token"].get<std::string>()) +
                       "&expires_at=" + std::to_string(s["expires_at"].get<int64_t>()) +
                       "&expires_in=" + std::to_string(cfg_.access_token_ttl) +
                       "&refresh_token=" + url_encode(s["refresh_token"].get<std::string>()) +
                       "&token_type=bearer&type=" + link_type;
    return redirect(with_fragment(target, frag));
  });
}

// verifyOtp with a token hash: answers the session as JSON.
Response AuthHandler::verify_post(const Request& req) {
  // Answers in JSON like the other endpoints, so failures here are AuthError replies, not
  // redirects.
  json body = body_of(req);
  std::string type = str(body, "type"), token = str(body, "token_hash");
  if (token.empty()) deny(403, "otp_expired", "Token has expired or is invalid");
  // recovery and magiclink map to recovery tokens, signup and email map to sign-up tokens, and
  // every other type, email_change included, is refused.
  std::string ttype = type == "recovery" || type == "magiclink" ? "recovery" : type == "signup" || type == "email" ? "signup" : "";
  if (ttype.empty()) deny(400, "validation_failed", "Verify requires a verification type");
  return pg::transaction(pool_, [&](pg::Connection& c) {
    Ctx ctx{cfg_, c};
    // The token is found by hash and type and deleted in one statement, so a token hash works once
    // and only within kLinkLifetime.
    auto r = c.query("delete from auth.one_time_tokens where token_hash = $1 and token_type = $2 "
                     "and created_at > now() - make_interval(secs => $3) returning user_id, password_hash",
                     {sha256_hex(token), ttype, std::to_string(kLinkLifetime)});
    if (r.rows() == 0) deny(403, "otp_expired", "Token has expired or is invalid");
    if (ttype == "signup") {
      ctx.confirm_signup(r.get(0, 0), r.opt(0, 1));
    } else {
      c.query("update auth.users set email_confirmed_at = coalesce(email_confirmed_at, now()) where id = $1::uuid",
              {r.get(0, 0)});
      // As with the recovery link, every existing session of the account ends before the new one
      // is made below.
      c.query("delete from auth.sessions where user_id = $1::uuid", {r.get(0, 0)});
    }
    return reply(200, ctx.new_session(r.get(0, 0), ttype == "recovery" ? "recovery" : "otp"));
  });
}

// Validates and rate-limits before any lookup, so an unknown address costs the same limits as a
// known one.
Response AuthHandler::recover(const Request& req) {
  json body = body_of(req);
  std::string email = normalize_email(str(body, "email"));
  check_email(email);
  limit_mail(req, email);
  std::string target = query_param(req, "redirect_to");
  if (!redirect_allowed(target)) target = cfg_.site_url;
  return pg::transaction(pool_, [&](pg::Connection& c) {
    Ctx ctx{cfg_, c};
    auto r = c.query("select id from auth.users where email = $1", {email});
    // The answer is the same whether or not the address has an account.
    if (r.rows() > 0) {
      std::string id = r.get(0, 0);
      // A PKCE challenge in the body binds the recovery link to a flow, so the link redirects with
      // a code instead of a session.
      auto flow = ctx.flow_state(body, id, "recovery");
      // Replaces any earlier recovery token of the account, so only the newest mailed link works.
      std::string token = ctx.one_time_token(id, "recovery", email, flow, target);
      c.query("update auth.users set recovery_sent_at = now() where id = $1::uuid", {id});
      std::string url = ctx.link(token, "recovery", target);
      mailer_.send(c, email, "Reset your password",
                   "Follow this link to reset the password of your account:\n\n" + url +
                       "\n\nIf you did not ask for this, ignore this e-mail.\n",
                   {url});
    }
    return reply(200, json::object());
  });
}

// Both the address and the mail limits are checked before the type, so an unsupported type still
// counts against the limits.
Response AuthHandler::resend(const Request& req) {
  json body = body_of(req);
  std::string email = normalize_email(str(body, "email"));
  std::string type = str(body, "type");
  check_email(email);
  limit_mail(req, email);
  if (type != "signup" && type != "email_change")
    deny(400, "validation_failed", "Missing one of these types: signup, email_change, sms, phone_change");
  std::string target = query_param(req, "redirect_to");
  if (!redirect_allowed(target)) target = cfg_.site_url;
  return pg::transaction(pool_, [&](pg::Connection& c) {
    Ctx ctx{cfg_, c};
    if (type == "signup") {
      // Only unconfirmed accounts get a new sign-up link; for any other address the answer is the
      // same empty object.
      auto r = c.query("select id from auth.users where email = $1 and email_confirmed_at is null", {email});
      if (r.rows() > 0) {
        std::string id = r.get(0, 0);
        auto flow = ctx.flow_state(body, id, "email/signup");
        // No password hash goes with this token, so confirming through it keeps whatever password
        // the account holds, which may be the empty one left by a repeated sign-up.
        std::string token = ctx.one_time_token(id, "signup", email, flow, target);
        c.query("update auth.users set confirmation_sent_at = now() where id = $1::uuid", {id});
        std::string url = ctx.link(token, "signup", target);
        mailer_.send(c, email, "Confirm your signup", "Follow this link to confirm your account:\n\n" + url + "\n", {url});
      }
    } else {
      // Only an account with a pending change gets links; both tokens are issued again and each
      // replaces the earlier token of its type.
      auto r = c.query("select id, email, email_change from auth.users where email = $1 and email_change is not null",
                       {email});
      if (r.rows() > 0) {
        std::string id = r.get(0, 0), old_email = r.get(0, 1), new_email = r.get(0, 2);
        for (const auto& [t, addr] : {std::pair{std::string("email_change_current"), old_email},
                                      std::pair{std::string("email_change_new"), new_email}}) {
          std::string token = ctx.one_time_token(id, t, addr, std::nullopt, target);
          std::string url = ctx.link(token, "email_change", target);
          mailer_.send(c, addr, "Confirm email change",
                       "Follow this link to confirm the change of your e-mail address from " + old_email + " to " +
                           new_email + ":\n\n" + url + "\n",
                       {url});
        }
      }
    }
    return reply(200, json::object());
  });
}

namespace {
// Identity taken from a verified access token: sub as user_id and the session_id claim, which may
// be empty.
struct Authed {
  std::string user_id, session_id;
};

Authed bearer(const Request& req, const AuthConfig& cfg) {
  std::string h = req.header("authorization");
  // The scheme is matched without regard to case and needs at least one character after "Bearer ";
  // the rest is trimmed before it is verified.
  if (h.size() < 8 || to_lower(h.substr(0, 7)) != "bearer ")
    deny(401, "no_authorization", "This endpoint requires a valid Bearer token");
  auto v = jwt::verify(trim(h.substr(7)), cfg.jwt_secret, now_seconds());
  // An expired token gets its own message; any other verify failure passes its error text on.
  if (!v.error.empty())
    deny(403, "bad_jwt", v.expired ? "invalid JWT: unable to parse or verify signature, token has invalid claims: token is expired"
                                   : "invalid JWT: unable to parse or verify signature, " + v.error);
  // Only tokens with the authenticated role and a non-empty sub are accepted.
  if (str(v.claims, "role") != "authenticated" || str(v.claims, "sub").empty())
    deny(403, "bad_jwt", "invalid claim: missing sub claim");
  return {str(v.claims, "sub"), str(v.claims, "session_id")};
}

// A signed token is not enough on its own: its session must still exist and belong to the same
// user, so deleted sessions lock out their access tokens at once.
void require_session(pg::Connection& c, const Authed& a) {
  if (a.session_id.empty()) deny(403, "session_not_found", "Session from session_id claim in JWT does not exist");
  auto r = c.query("select 1 from auth.sessions where id = $1::uuid and user_id = $2::uuid", {a.session_id, a.user_id});
  if (r.rows() == 0) deny(403, "session_not_found", "Session from session_id claim in JWT does not exist");
}
}  // namespace

// Leases one connection for the session check and both reads, with no transaction around them.
Response AuthHandler::get_user(const Request& req) {
  Authed a = bearer(req, cfg_);
  pg::Lease c = pool_.acquire();
  require_session(*c, a);
  auto r = c->query("select 1 from auth.users u where u.id = $1::uuid", {a.user_id});
  if (r.rows() == 0) deny(403, "user_not_found", "User from sub claim in JWT does not exist");
  return reply(200, user_json(*c, a.user_id));
}

Response AuthHandler::put_user(const Request& req) {
  Authed a = bearer(req, cfg_);
  json body = body_of(req);
  // A password key holding a non-string reads as "" and is refused by check_new_password as too
  // short.
  std::string password = str(body, "password");
  std::string new_hash;
  if (body.contains("password")) {
    check_new_password(password);
    // Hashed before the transaction, so no connection waits on Argon2id for the new hash.
    new_hash = hash_password(password);
  }
  std::string target = query_param(req, "redirect_to");
  if (!redirect_allowed(target)) target = cfg_.site_url;
  return pg::transaction(pool_, [&](pg::Connection& c) {
    Ctx ctx{cfg_, c};
    require_session(c, a);
    // for update locks the row so concurrent updates of the same user run one after the other.
    auto u = c.query("select email, encrypted_password from auth.users where id = $1::uuid for update", {a.user_id});
    if (u.rows() == 0) deny(403, "user_not_found", "User from sub claim in JWT does not exist");
    std::string current_email = u.get(0, 0);
    if (!new_hash.empty()) {
      // The new password is compared against the stored hash so that an unchanged password is
      // refused.
      if (check_password(u.get(0, 1), password))
        deny(422, "same_password", "New password should be different from the old password.");
      c.query("update auth.users set encrypted_password = $2, updated_at = now() where id = $1::uuid", {a.user_id, new_hash});
      // A new password ends every other session (their refresh and access tokens stop working).
      c.query("delete from auth.sessions where user_id = $1::uuid and id <> $2::uuid", {a.user_id, a.session_id});
    }
    if (body.contains("data")) {
      if (!body["data"].is_object()) deny(400, "validation_failed", "data must be an object");
      // Top-level keys are merged; a null value removes its key.
      c.query("update auth.users set raw_user_meta_data = jsonb_strip_nulls(raw_user_meta_data || $2::jsonb), "
              "updated_at = now() where id = $1::uuid",
              {a.user_id, body["data"].dump()});
    }
    // An address equal to the current one, after normalizing, changes nothing and sends no mail.
    if (body.contains("email")) {
      std::string email = normalize_email(str(body, "email"));
      check_email(email);
      if (email != current_email) {
        // The check covers every account, the caller's own included, but the equal-address case
        // was already skipped above.
        auto taken = c.query("select 1 from auth.users where email = $1", {email});
        if (taken.rows() > 0)
          deny(422, "email_exists", "A user with this email address has already been registered");
        c.query("update auth.users set email_change = $2, email_change_sent_at = now(), email_change_confirm_status = 0 "
                "where id = $1::uuid",
                {a.user_id, email});
        // Double confirmation: one link to the current address, one to the new one.
        for (const auto& [t, addr] : {std::pair{std::string("email_change_current"), current_email},
                                      std::pair{std::string("email_change_new"), email}}) {
          // Each token type replaces the earlier token of that type, so requesting a change again
          // voids the links of the previous request.
          std::string token = ctx.one_time_token(a.user_id, t, addr, std::nullopt, target);
          std::string url = ctx.link(token, "email_change", target);
          mailer_.send(c, addr, "Confirm email change",
                       "Follow this link to confirm the change of your e-mail address from " + current_email + " to " +
                           email + ":\n\n" + url + "\n",
                       {url});
        }
      }
    }
    return reply(200, user_json(c, a.user_id));
  });
}

// No transaction is used: a single delete runs for the chosen scope, and it succeeds with 204 even
// when no session matched.
Response AuthHandler::logout(const Request& req) {
  Authed a = bearer(req, cfg_);
  std::string scope = query_param(req, "scope");
  if (scope.empty()) scope = "global";
  if (scope != "global" && scope != "local" && scope != "others")
    deny(400, "validation_failed", "Unsupported logout scope \"" + scope + "\"");
  pg::Lease c = pool_.acquire();
  // local ends only the session in the token, others keeps it and ends the rest, and global ends
  // every session of the user.
  if (scope == "local")
    c->query("delete from auth.sessions where id = $1::uuid and user_id = $2::uuid", {a.session_id, a.user_id});
  else if (scope == "others")
    c->query("delete from auth.sessions where user_id = $1::uuid and id <> $2::uuid", {a.user_id, a.session_id});
  else
    c->query("delete from auth.sessions where user_id = $1::uuid", {a.user_id});
  Response r;
  r.status = 204;
  return r;
}

}  // namespace halvane
