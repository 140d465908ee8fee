/*
 * Runs the HTTP front end: an acceptor hands each TCP connection to its own detached thread, which
 * loops over keep-alive requests with blocking Beast calls. Each request's header is read first,
 * then its body is either streamed (storage uploads) or read whole, turned into a Request and
 * passed to dispatch. dispatch routes by path prefix, applies CORS and API-key or JWT checks, and
 * caps concurrent REST requests per caller. The answer is then written as a file or a string body.
 * The realtime, storage and functions handlers are optional pointers, and a null one makes its
 * routes fall through to static files or 404.
 */
#include "http.hpp"

#include <sys/socket.h>
#include <sys/time.h>

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/http/file_body.hpp>
#include <limits>
#include <boost/beast/websocket.hpp>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <thread>

#include "jwt.hpp"
#include "util.hpp"

namespace halvane {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;
using nlohmann::json;

// user_slots_ is clamped to at least one, so a user_concurrency of 0 still lets each caller run
// one REST request at a time rather than none.
Server::Server(asio::io_context& io, ServerConfig cfg, RestHandler& rest, AuthHandler& auth, Mailer& mailer)
    : io_(io), acceptor_(io), cfg_(std::move(cfg)), rest_(rest), auth_(auth), mailer_(mailer),
      user_slots_(std::max<size_t>(1, cfg_.user_concurrency)) {}

// Port 0 lets the system pick a free port, which is why the real port is read back from
// local_endpoint. reuse_address lets a restart bind a port still held in TIME_WAIT.
unsigned short Server::bind() {
  tcp::endpoint ep(asio::ip::make_address(cfg_.host), cfg_.port);
  acceptor_.open(ep.protocol());
  acceptor_.set_option(asio::socket_base::reuse_address(true));
  acceptor_.bind(ep);
  acceptor_.listen(asio::socket_base::max_listen_connections);
  return acceptor_.local_endpoint().port();
}

void Server::start() { accept(); }

void Server::accept() {
  // Connections live in an io_context nobody runs: their threads use blocking calls, and a socket in the
  // acceptor's reactor would wake the accepting thread at every packet.
  acceptor_.async_accept(connections_io_, [this](beast::error_code ec, tcp::socket sock) {
    // operation_aborted means the acceptor was closed, which ends the accept loop. Any other
    // accept error is skipped and accepting continues.
    if (ec) {
      if (ec != asio::error::operation_aborted) accept();
      return;
    }
    // The detached thread captures this, so the Server must outlive every connection it has
    // accepted.
    std::thread([this, s = std::move(sock)]() mutable { session(std::move(s)); }).detach();
    accept();
  });
}

namespace {

// The body of a request read straight from the connection, a piece at a time.
class ParserBody : public BodySource {
 public:
  ParserBody(tcp::socket& sock, beast::flat_buffer& buf, http::request_parser<http::buffer_body>& p)
      : sock_(sock), buf_(buf), p_(p) {}
  // Points the buffer_body at the caller's buffer and lets read_some fill it. need_buffer only
  // means the buffer is full. The bytes gained are n minus what is left: with n = 4096 and 1000
  // left, 3096 come back. A read that consumed only framing (such as chunk headers) gains nothing
  // and loops. 0 is returned only once the parser is done.
  size_t read(char* out, size_t n) override {
    while (!p_.is_done()) {
      p_.get().body().data = out;
      p_.get().body().size = n;
      beast::error_code ec;
      http::read_some(sock_, buf_, p_, ec);
      if (ec == http::error::need_buffer) ec = {};
      if (ec) throw std::runtime_error("request body: " + ec.message());
      size_t got = n - p_.get().body().size;
      if (got) return got;
    }
    return 0;
  }
  // Empty for bodies sent without a Content-Length, such as chunked ones.
  std::optional<uint64_t> length() const override {
    auto l = p_.content_length();
    return l ? std::optional<uint64_t>(*l) : std::nullopt;
  }
  bool done() const override { return p_.is_done(); }

 private:
  tcp::socket& sock_;
  beast::flat_buffer& buf_;
  http::request_parser<http::buffer_body>& p_;
};

// 16 MiB, that is 16777216 bytes, both as the declared-length check and as the parser's limit.
constexpr uint64_t kBodyLimit = 16 * 1024 * 1024;  // whole bodies read into memory (everything but uploads)
constexpr size_t kTargetLimit = 16 * 1024;           // request address (path and query)

}  // namespace

// A connection never takes the process down: whatever escapes the request handling ends only this
// connection.
void Server::session(tcp::socket sock) {
  // The socket is shut down in both directions whatever happened, and it closes when sock is
  // destroyed at the end of this call.
  try {
    serve_connection(sock);
  } catch (const std::exception& e) {
    std::cerr << "[http] connection: " << e.what() << "\n";
  } catch (...) {
    std::cerr << "[http] connection: unknown failure\n";
  }
  beast::error_code ec;
  sock.shutdown(tcp::socket::shutdown_both, ec);
}

void Server::serve_connection(tcp::socket& sock) {
  beast::error_code ec;
  sock.set_option(tcp::no_delay(true), ec);
  // SO_RCVTIMEO makes a blocking read fail after 120 s of silence. That failure shows up below as
  // would_block, try_again or timed_out and ends the loop without an error answer.
  timeval tv{120, 0};  // idle keep-alive connections close after two minutes
  setsockopt(sock.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string ip = sock.remote_endpoint(ec).address().to_string();
  beast::flat_buffer buf;
  // Every refusal is an HTTP/1.1 JSON answer marked Connection: close. Each caller breaks out of
  // the loop right after, and a write failure here is ignored.
  auto refuse = [&](http::status status, const char* body) {
    http::response<http::string_body> bad{status, 11};
    bad.set(http::field::content_type, "application/json");
    bad.body() = body;
    bad.keep_alive(false);
    bad.prepare_payload();
    http::write(sock, bad, ec);
  };
  while (true) {
    // The header first: uploads stream their body, everything else reads it whole.
    http::request_parser<http::empty_body> head;
    // The header parser takes no body limit: each branch below sets its own limit after moving
    // this parser into a body parser.
    head.header_limit(64 * 1024);
    head.body_limit(std::numeric_limits<std::uint64_t>::max());
    http::read_header(sock, buf, head, ec);
    if (ec == http::error::header_limit) {
      refuse(http::status::request_header_fields_too_large, R"({"code":"headers_too_large","message":"request header too large"})");
      break;
    }
    if (ec) {
      // Ordinary ends of a connection (peer closed, reset, idle timeout) close silently. Only
      // other read errors get a 400.
      if (ec != http::error::end_of_stream && ec != asio::error::eof && ec != asio::error::connection_reset &&
          ec != asio::error::would_block && ec != asio::error::try_again && ec != asio::error::timed_out)
        refuse(http::status::bad_request, R"({"message":"malformed HTTP request"})");
      break;
    }
    auto& msg = head.get();
    unsigned version = msg.version();
    if (msg.target().size() > kTargetLimit) {
      refuse(http::status::uri_too_long, R"({"code":"uri_too_long","message":"request address too long"})");
      break;
    }
    bool keep_alive = msg.keep_alive();
    // Only the exact path /realtime/v1/websocket is handed over, with its query string. The
    // realtime handler then owns the socket, and this loop ends. Other upgrade requests are served
    // as plain HTTP.
    if (realtime_ && beast::websocket::is_upgrade(msg)) {
      std::string target(msg.target());
      size_t q = target.find('?');
      if (target.substr(0, q) == "/realtime/v1/websocket") {
        http::request<http::string_body> up{msg.base()};
        realtime_->serve(sock, up, q == std::string::npos ? "" : target.substr(q + 1));
        break;
      }
    }
    Request req;
    req.method = std::string(msg.method_string());
    std::string target(msg.target());
    size_t qpos = target.find('?');
    // Only the path is URL-decoded. The query stays raw for the handlers to parse.
    req.path = url_decode(target.substr(0, qpos), false);
    if (qpos != std::string::npos) req.query = target.substr(qpos + 1);
    // Header names are lower-cased. When a header is repeated, the last value wins.
    for (const auto& f : msg) req.headers[to_lower(f.name_string())] = std::string(f.value());
    req.client_ip = ip;
    // Sent only to HTTP/1.1 clients and before any body is read, so a client waiting for it will
    // start sending.
    if (to_lower(req.header("expect")) == "100-continue" && version == 11) {
      static const std::string go_on = "HTTP/1.1 100 Continue\r\n\r\n";
      asio::write(sock, asio::buffer(go_on), ec);
      if (ec) break;
    }
    Response resp;
    bool body_read = true;
    try {
      // A streamed body may be left partly unread by the handler. body_read then becomes false,
      // which forces the connection to close, because leftover body bytes would otherwise be
      // parsed as the next request.
      if (storage_ && StorageHandler::streams_body(req.method, req.path)) {
        http::request_parser<http::buffer_body> bp{std::move(head)};
        bp.body_limit(std::numeric_limits<std::uint64_t>::max());
        ParserBody body(sock, buf, bp);
        resp = dispatch(req, &body);
        body_read = bp.is_done();
      } else {
        // A declared length over the limit is refused before any of the body is read. Chunked
        // bodies are caught instead by body_limit during the read.
        auto declared = head.content_length();
        if (declared && *declared > kBodyLimit) {
          refuse(http::status::payload_too_large, R"({"message":"request body too large"})");
          break;
        }
        http::request_parser<http::string_body> sp{std::move(head)};
        sp.body_limit(kBodyLimit);
        // A request with no body is already done after its header, so no read happens.
        if (!sp.is_done()) http::read(sock, buf, sp, ec);
        if (ec) {
          if (ec == http::error::body_limit) refuse(http::status::payload_too_large, R"({"message":"request body too large"})");
          break;
        }
        req.body = std::move(sp.get().body());
        resp = dispatch(req);
      }
    } catch (const nlohmann::json::exception&) {
      // Text that is not UTF-8 where JSON needs it, and similar faults of the input.
      resp = Response::json(400, {{"code", "invalid_input"}, {"message", "request text is not valid UTF-8 or JSON"}});
      // After a failure the body may be only partly consumed, so the connection is not reused.
      body_read = false;
    } catch (const std::exception& e) {
      std::cerr << "[http] " << req.method << " " << req.path << ": " << e.what() << "\n";
      resp = Response::json(500, {{"code", "internal"}, {"message", "internal server error"}});
      body_read = false;
    }
    // The connection stays open only if the client asked for it, the whole body was consumed and
    // the handler did not ask to close.
    keep_alive = keep_alive && body_read && !resp.close;
    // Last line of defence for every header written: bounded, no control characters.
    for (const auto& [k, v] : resp.headers)
      if (!header_value_ok(v)) {
        // The whole response is replaced, so any file path or headers it had are dropped. The
        // keep_alive decided above still applies.
        std::cerr << "[http] refused a header value for " << k << " (" << req.method << " " << req.path << ")\n";
        resp = Response::json(400, {{"code", "invalid_header_value"}, {"message", "a value of this request cannot be sent back"}});
        break;
      }
    if (!resp.file.empty()) {
      http::response<http::file_body> res{static_cast<http::status>(resp.status), version};
      res.body().open(resp.file.c_str(), beast::file_mode::scan, ec);
      // An unopenable file answers 404 and ends the connection, even though the handler chose
      // another status.
      if (ec) {
        refuse(http::status::not_found, R"({"statusCode":"404","error":"not_found","message":"Object not found"})");
        break;
      }
      res.set(http::field::server, "halvane-backend");
      for (const auto& [k, v] : resp.headers) res.set(k, v);
      res.keep_alive(keep_alive);
      res.content_length(res.body().size());
      // HEAD writes only the header, with Content-Length set to the file's size.
      if (req.method == "HEAD") {
        http::response_serializer<http::file_body> sr{res};
        http::write_header(sock, sr, ec);
      } else {
        http::write(sock, res, ec);
      }
    } else {
      http::response<http::string_body> res{static_cast<http::status>(resp.status), version};
      res.set(http::field::server, "halvane-backend");
      for (const auto& [k, v] : resp.headers) res.set(k, v);
      res.keep_alive(keep_alive);
      if (req.method == "HEAD") {
        // HEAD reports the length the body would have but sends no body.
        res.content_length(resp.body.size());
      } else {
        res.body() = std::move(resp.body);
        res.prepare_payload();
      }
      http::write(sock, res, ec);
    }
    if (ec || !keep_alive) break;
  }
}

bool Server::origin_allowed(const std::string& origin) const {
  // An Origin header is exactly an origin: anything else (a path, user info, odd ports) is not one we allow.
  std::string o = url_origin(origin);
  // The origin must come back unchanged from url_origin once lower-cased, so a value with a path,
  // user info or anything else url_origin would rewrite is refused. An empty or missing origin is
  // also refused.
  if (o.empty() || o != to_lower(origin)) return false;
  // The desktop host's pages: https://halvane.localhost (its engine) and halvane://localhost (the earlier one).
  return o == "https://halvane.localhost" || o == "halvane://localhost" || o == url_origin(cfg_.app_origin) ||
         o == url_origin(cfg_.api_url) || loopback_origin(o);
}

bool Server::return_url_allowed(const std::string& url) const {
  std::string o = url_origin(url);
  // Any path is accepted: only the URL's origin has to pass origin_allowed.
  return !o.empty() && origin_allowed(o);
}

namespace {

Response api_error(int status, const std::string& code, const std::string& message, const json& hint = nullptr) {
  // Errors follow the PostgREST shape: code, details (always null), hint and message.
  return Response::json(status, {{"code", code}, {"details", nullptr}, {"hint", hint}, {"message", message}});
}

std::string key_from(const Request& req) {
  // The apikey header wins over the query parameter. If the query repeats apikey, the last value
  // is used.
  std::string k = req.header("apikey");
  if (k.empty())
    for (const auto& [name, v] : parse_query_string(req.query))
      if (name == "apikey") k = v;
  return k;
}

}  // namespace

Response Server::dispatch(const Request& req, BodySource* body) {
  std::string origin = req.header("origin");
  bool cors = origin_allowed(origin);
  // Adds CORS headers only for allowed origins. The mailbox and payment-page answers do not go
  // through finish, so they never get CORS headers.
  auto finish = [&](Response r) {
    if (cors) {
      r.set("Access-Control-Allow-Origin", origin);
      r.set("Vary", "Origin");
      r.set("Access-Control-Expose-Headers", "Content-Range, Content-Location, X-Supabase-Api-Version, Location");
    }
    return r;
  };
  // Preflight requests always get 204. The allow headers are added only for allowed origins, and
  // no key is checked.
  if (req.method == "OPTIONS") {
    Response r;
    r.status = 204;
    if (cors) {
      r.set("Access-Control-Allow-Methods", "GET, HEAD, POST, PUT, PATCH, DELETE, OPTIONS");
      std::string asked = req.header("access-control-request-headers");
      // The requested headers are echoed back only when they are under 1024 characters and made of
      // letters, digits, '-', '_', ',' and spaces. Anything else falls back to the fixed list
      // below.
      if (asked.size() > 1024 || asked.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_, ") != std::string::npos)
        asked.clear();
      r.set("Access-Control-Allow-Headers",
            asked.empty() ? "authorization, apikey, content-type, x-client-info, prefer, range, accept-profile, "
                            "content-profile, x-supabase-api-version, x-retry-count"
                          : asked);
      r.set("Access-Control-Max-Age", "86400");
    }
    return finish(r);
  }

  const std::string& p = req.path;
  std::string key;
  jwt::Verified key_check;
  // Keeps both the key and its verification result, so a REST request without a bearer token can
  // reuse them instead of verifying again.
  auto verify_key = [&](std::string& role_out) -> std::optional<Response> {
    key = key_from(req);
    if (key.empty())
      return api_error(401, "PGRST301", "No API key found in request", "No `apikey` request header or url param was found.");
    key_check = jwt::verify(key, cfg_.jwt_secret, now_seconds());
    if (!key_check.error.empty()) return api_error(401, "PGRST301", "Invalid API key", "Double check your API key.");
    role_out = key_check.claims.value("role", "");
    return std::nullopt;
  };

  if (p.rfind("/rest/v1/", 0) == 0) {
    std::string key_role;
    if (auto err = verify_key(key_role)) return finish(*err);
    Caller caller;
    std::string authz = req.header("authorization");
    // "Bearer" is matched case-insensitively and must be followed by at least one character. A
    // bare "Bearer " of 7 characters falls back to the API key.
    std::string token = authz.size() > 7 && to_lower(authz.substr(0, 7)) == "bearer " ? trim(authz.substr(7)) : key;
    // Requests without a user's token carry the key twice: it was checked just now.
    auto v = token == key ? key_check : jwt::verify(token, cfg_.jwt_secret, now_seconds());
    if (!v.error.empty()) {
      Response r = v.expired ? api_error(401, "PGRST303", "JWT expired") : api_error(401, "PGRST301", v.error);
      r.set("WWW-Authenticate", "Bearer error=\"invalid_token\"");
      return finish(r);
    }
    caller.claims = v.claims;
    // A token with no role claim counts as anon.
    caller.role = v.claims.value("role", "anon");
    if (caller.role != "anon" && caller.role != "authenticated" && caller.role != "service_role")
      return finish(api_error(401, "PGRST301", "role \"" + caller.role + "\" is not allowed"));
    // One user's requests take turns beyond a few at once, so nobody holds every database connection.
    std::string who = caller.role == "authenticated" ? "user:" + caller.claims.value("sub", std::string()) : "ip:" + req.client_ip;
    bool capped = caller.role != "service_role";
    // service_role is never capped. The slot is held for the rest of this call, through
    // rest_.handle.
    KeyedLimiter::Slot slot = capped ? user_slots_.acquire(who, std::chrono::milliseconds(cfg_.user_wait_ms)) : KeyedLimiter::Slot();
    if (capped && !slot)
      return finish(api_error(429, "over_request_rate_limit", "Too many requests at once. Try again later."));
    // 9 is the length of "/rest/v1/", so the REST handler sees only the rest of the path.
    return finish(rest_.handle(req, p.substr(9), caller));
  }
  if (p.rfind("/auth/v1/", 0) == 0) {
    std::string sub = p.substr(9);
    // Only GET verify and health skip the API-key check. Every other auth route needs a valid key.
    if (!(sub == "verify" && req.method == "GET") && sub != "health") {
      std::string key_role;
      if (auto err = verify_key(key_role)) return finish(*err);
    }
    return finish(auth_.handle(req, sub));
  }
  if (p == "/dev/mailbox") {
    // The mailbox holds sign-in links: only in development mode, only to this machine (peer and Host, so a
    // page elsewhere cannot reach it by rebinding a name), and never to other origins through CORS.
    bool loopback_peer = req.client_ip == "127.0.0.1" || req.client_ip == "::1" ||
                         req.client_ip.rfind("::ffff:127.", 0) == 0 || req.client_ip.rfind("127.", 0) == 0;
    // Every failed condition gets the same 404 as an unknown path, and without finish there are no
    // CORS headers.
    if (!cfg_.dev_mode || !loopback_peer || !loopback_origin(url_origin("http://" + req.header("host"))) ||
        (req.method != "GET" && req.method != "HEAD"))
      return api_error(404, "not_found", "Not found");
    return mailer_.mailbox(req);
  }
  // The prefix lengths stripped are 12 for "/storage/v1/" and 14 for "/functions/v1/".
  if (storage_ && p.rfind("/storage/v1/", 0) == 0) return finish(storage_->handle(req, p.substr(12), body));
  if (functions_ && p.rfind("/functions/v1/", 0) == 0) return finish(functions_->handle(req, p.substr(14)));
  // "/pay/checkout/" is also 14 characters. The payment page is answered without CORS headers.
  if (functions_ && p.rfind("/pay/checkout/", 0) == 0) return functions_->payment_page(req, p.substr(14));
  if (realtime_ && p.rfind("/realtime/v1/api/broadcast", 0) == 0) {
    if (req.method != "POST") return finish(api_error(405, "method_not_allowed", "Method not allowed"));
    std::string key_role;
    if (auto err = verify_key(key_role)) return finish(*err);
    return finish(realtime_->http_broadcast(req, p.substr(26)));
  }
  if (p == "/health") return finish(Response::json(200, {{"status", "ok"}}));
  // Any GET or HEAD not matched above goes to the client build when a web root is set. Other
  // methods get 404.
  if (!cfg_.web_root.empty() && (req.method == "GET" || req.method == "HEAD")) return finish(serve_static(req));
  return finish(api_error(404, "not_found", "Not found"));
}

Response Server::serve_static(const Request& req) {
  static const std::map<std::string, std::string> types = {
      {".html", "text/html; charset=utf-8"}, {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"}, {".css", "text/css; charset=utf-8"},
      {".json", "application/json"}, {".webmanifest", "application/manifest+json"},
      {".wasm", "application/wasm"}, {".svg", "image/svg+xml"}, {".png", "image/png"},
      {".jpg", "image/jpeg"}, {".jpeg", "image/jpeg"}, {".gif", "image/gif"}, {".webp", "image/webp"},
      {".ico", "image/x-icon"}, {".txt", "text/plain; charset=utf-8"}, {".map", "application/json"},
      {".woff", "font/woff"}, {".woff2", "font/woff2"}, {".mp3", "audio/mpeg"}, {".ogg", "audio/ogg"}};
  fs::path root = fs::path(cfg_.web_root);
  // The path is made relative and normalized. Any remaining ".." part or NUL byte marks it unsafe,
  // and unsafe or empty paths are served index.html instead.
  fs::path rel = fs::path(req.path).relative_path().lexically_normal();
  bool safe = !rel.empty() && rel.native().find('\0') == std::string::npos;
  for (const auto& part : rel)
    if (part == "..") safe = false;
  fs::path file = safe ? root / rel : root / "index.html";
  std::error_code ec;
  // A missing file also falls back to index.html, so client-side routes such as /settings load the
  // app. Only when index.html itself cannot be opened is the answer a 404.
  bool fallback = !fs::is_regular_file(file, ec);
  if (fallback) file = root / "index.html";
  std::ifstream in(file, std::ios::binary);
  if (!in) return api_error(404, "not_found", "Not found");
  Response r;
  r.body.assign(std::istreambuf_iterator<char>(in), {});
  auto it = types.find(to_lower(file.extension().string()));
  r.set("Content-Type", it == types.end() ? "application/octet-stream" : it->second);
  // The one-year immutable cache applies only to real files under assets/. Fallbacks and other
  // files are revalidated with no-cache.
  bool hashed_asset = !fallback && rel.begin() != rel.end() && *rel.begin() == "assets";
  r.set("Cache-Control", hashed_asset ? "public, max-age=31536000, immutable" : "no-cache");
  r.set("X-Content-Type-Options", "nosniff");
  // Cross-origin isolation: the client keeps its crypto database in sqlite-wasm over OPFS, which needs
  // it. Credentialless still lets cross-origin images load (without cookies) where CORP is missing.
  r.set("Cross-Origin-Opener-Policy", "same-origin");
  r.set("Cross-Origin-Embedder-Policy", "credentialless");
  return r;
}

}  // namespace halvane
