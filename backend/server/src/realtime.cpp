#include "realtime.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <boost/beast/websocket.hpp>
#include <iostream>
#include <map>
#include <set>

#include "jwt.hpp"
#include "rest.hpp"
#include "util.hpp"
#include "ws_frames.hpp"

namespace halvane {

namespace beast = boost::beast;
namespace http = beast::http;
using nlohmann::json;

namespace {

const char* const kSessionEnded = "Session from session_id claim in JWT does not exist";

struct Filter {
  std::string column, op;
  std::vector<std::string> values;  // one value, several for `in`
};

struct Binding {
  int id = 0;
  std::string event, schema, table;
  std::optional<Filter> filter;
  json echo;  // the binding as the client sent it, plus its id
};

struct Channel {
  std::string join_ref, role;
  json claims;
  std::vector<Binding> bindings;
  bool self = false, ack = false, presence = false;
  bool is_private = false, can_write = true;
  std::string presence_key;
  json presence_meta;  // null when not tracking
};

// `column=op.value` with the operators the client library offers for row changes.
std::optional<Filter> parse_filter(const std::string& text) {
  size_t eq = text.find('=');
  if (eq == std::string::npos || eq == 0) return std::nullopt;
  Filter f;
  f.column = text.substr(0, eq);
  std::string rest = text.substr(eq + 1);
  size_t dot = rest.find('.');
  if (dot == std::string::npos) return std::nullopt;
  f.op = rest.substr(0, dot);
  std::string v = rest.substr(dot + 1);
  static const std::vector<std::string> ops = {"eq", "neq", "lt", "lte", "gt", "gte", "in"};
  if (std::find(ops.begin(), ops.end(), f.op) == ops.end()) return std::nullopt;
  if (f.op == "in") {
    if (v.size() < 2 || v.front() != '(' || v.back() != ')') return std::nullopt;
    std::string inner = v.substr(1, v.size() - 2);
    size_t start = 0;
    while (true) {
      size_t c = inner.find(',', start);
      std::string item = trim(inner.substr(start, c == std::string::npos ? std::string::npos : c - start));
      if (item.size() >= 2 && item.front() == '"' && item.back() == '"') item = item.substr(1, item.size() - 2);
      f.values.push_back(item);
      if (c == std::string::npos) break;
      start = c + 1;
    }
  } else {
    f.values.push_back(v);
  }
  return f;
}

std::string text_of(const json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return "null";
  return v.dump();
}

bool filter_matches(const Filter& f, const json& record) {
  if (!record.is_object() || !record.contains(f.column)) return false;
  const json& v = record[f.column];
  std::string s = text_of(v);
  if (f.op == "eq") return s == f.values[0];
  if (f.op == "neq") return s != f.values[0];
  if (f.op == "in") return std::find(f.values.begin(), f.values.end(), s) != f.values.end();
  if (v.is_null()) return false;
  int cmp;
  char* end = nullptr;
  double want = std::strtod(f.values[0].c_str(), &end);
  if (v.is_number() && end && *end == '\0' && !f.values[0].empty()) {
    double have = v.get<double>();
    cmp = have < want ? -1 : have > want ? 1 : 0;
  } else {
    cmp = s.compare(f.values[0]);
  }
  if (f.op == "lt") return cmp < 0;
  if (f.op == "lte") return cmp <= 0;
  if (f.op == "gt") return cmp > 0;
  return cmp >= 0;  // gte
}

}  // namespace

constexpr size_t kMaxQueuedFrames = 4096;
constexpr size_t kMaxQueuedBytes = 8u << 20;

struct RtSocket {
  int fd = -1;
  std::atomic<bool> open{true};
  std::mutex mu;
  std::map<std::string, Channel> channels;  // by topic
  json key_claims;                          // from the apikey the socket connected with
  std::string key;

  // Frames wait in a bounded queue for this socket's writer thread, so no sender ever waits for a slow
  // reader; a socket whose queue overflows is disconnected.
  std::mutex qmu;
  std::condition_variable qcv;
  std::deque<std::string> queue;
  size_t queued_bytes = 0;
  bool closing = false;
  bool writing = false;  // the writer thread is sending a frame it took from the queue
  std::thread writer;

  void send_frame(int opcode, const std::string& data) {
    std::string f;
    f.reserve(data.size() + 10);
    f.push_back(static_cast<char>(0x80 | opcode));
    size_t n = data.size();
    if (n < 126) {
      f.push_back(static_cast<char>(n));
    } else if (n < 65536) {
      f.push_back(126);
      f.push_back(static_cast<char>(n >> 8));
      f.push_back(static_cast<char>(n & 0xff));
    } else {
      f.push_back(127);
      for (int i = 7; i >= 0; --i) f.push_back(static_cast<char>((static_cast<uint64_t>(n) >> (8 * i)) & 0xff));
    }
    f += data;
    std::lock_guard<std::mutex> lock(qmu);
    if (!open || closing) return;
    if (queue.empty() && !writing) {
      // Nothing waits before this frame: try it at once, so a fan-out wakes no writer threads.
      ssize_t w = ::send(fd, f.data(), f.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (w == static_cast<ssize_t>(f.size())) return;
      if (w > 0) {
        f.erase(0, static_cast<size_t>(w));
      } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        drop_locked();
        return;
      }
    }
    if (queue.size() >= kMaxQueuedFrames || queued_bytes + f.size() > kMaxQueuedBytes) {
      drop_locked();
      return;
    }
    queued_bytes += f.size();
    queue.push_back(std::move(f));
    qcv.notify_one();
  }
  void drop_locked() {
    open = false;
    queue.clear();
    queued_bytes = 0;
    ::shutdown(fd, SHUT_RDWR);  // the reader sees the end of the stream and finishes the socket
    qcv.notify_all();
  }
  void write_loop() {
    while (true) {
      std::string f;
      {
        std::unique_lock<std::mutex> lock(qmu);
        qcv.wait(lock, [&] { return !queue.empty() || !open || closing; });
        if (!open || queue.empty()) return;
        f = std::move(queue.front());
        queue.pop_front();
        queued_bytes -= f.size();
        writing = true;
      }
      size_t off = 0;
      while (off < f.size()) {
        ssize_t w = ::send(fd, f.data() + off, f.size() - off, MSG_NOSIGNAL);
        if (w <= 0) {
          std::lock_guard<std::mutex> lock(qmu);
          drop_locked();
          return;
        }
        off += static_cast<size_t>(w);
      }
      std::lock_guard<std::mutex> lock(qmu);
      writing = false;
    }
  }
  // Ends the writer after what is queued (a closing frame) went out, or at once when the socket failed.
  void finish() {
    {
      std::lock_guard<std::mutex> lock(qmu);
      closing = true;
      qcv.notify_all();
    }
    if (writer.joinable()) writer.join();
    std::lock_guard<std::mutex> lock(qmu);
    open = false;
  }
  void send(const json& join_ref, const json& ref, const std::string& topic, const std::string& event, const json& payload) {
    send_frame(1, dump_json(json::array({join_ref, ref, topic, event, payload})));
  }
  bool read_exact(char* out, size_t n) {
    size_t off = 0;
    while (off < n) {
      ssize_t r = ::recv(fd, out + off, n - off, 0);
      if (r <= 0) return false;
      off += static_cast<size_t>(r);
    }
    return true;
  }
};

Realtime::Realtime(pg::Pool& pool, std::string conninfo, std::string jwt_secret)
    : pool_(pool), conninfo_(std::move(conninfo)), secret_(std::move(jwt_secret)) {}

Realtime::~Realtime() { stop(); }

void Realtime::start() {
  running_ = true;
  listener_ = std::thread([this] {
    while (running_) {
      try {
        listen_loop();
      } catch (const std::exception& e) {
        std::cerr << "[realtime] change listener: " << e.what() << "\n";
        std::this_thread::sleep_for(std::chrono::seconds(1));
      }
    }
  });
}

void Realtime::stop() {
  running_ = false;
  if (listener_.joinable()) listener_.join();
}

void Realtime::serve(boost::asio::ip::tcp::socket& sock, const http::request<http::string_body>& req,
                     const std::string& query) {
  auto s = std::make_shared<RtSocket>();
  for (const auto& [name, v] : parse_query_string(query))
    if (name == "apikey") s->key = v;
  auto v = jwt::verify(s->key, secret_, now_seconds());
  beast::error_code ec;
  if (s->key.empty() || !v.error.empty()) {
    http::response<http::string_body> res{http::status::unauthorized, req.version()};
    res.set(http::field::content_type, "application/json");
    res.body() = R"({"message":"Invalid API key"})";
    res.prepare_payload();
    http::write(sock, res, ec);
    return;
  }
  s->key_claims = v.claims;
  {
    beast::websocket::stream<boost::asio::ip::tcp::socket&> ws(sock);
    ws.accept(req, ec);
    if (ec) return;
  }
  s->fd = sock.native_handle();
  timeval tv{90, 0};  // the client sends a heartbeat every 25 seconds
  setsockopt(s->fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  timeval stv{10, 0};
  setsockopt(s->fd, SOL_SOCKET, SO_SNDTIMEO, &stv, sizeof stv);
  s->writer = std::thread([w = s.get()] { w->write_loop(); });
  struct Finish {
    RtSocket* s;
    ~Finish() { s->finish(); }
  } finish_writer{s.get()};
  {
    std::lock_guard<std::mutex> lock(mu_);
    sockets_.erase(std::remove_if(sockets_.begin(), sockets_.end(), [](auto& w) { return w.expired(); }), sockets_.end());
    sockets_.push_back(s);
  }
  std::string message;
  int message_op = 0;
  while (s->open) {
    char head[14];
    if (!s->read_exact(head, 2)) break;
    size_t need = ws::head_size(static_cast<unsigned char>(head[0]), static_cast<unsigned char>(head[1]));
    if (!s->read_exact(head + 2, need - 2)) break;
    ws::FrameHead f = *ws::decode_head(std::string_view(head, need));
    if (!ws::frame_allowed(f, message_op, message.size())) {
      s->send_frame(8, std::string("\x03\xf1", 2));  // 1009: too big / 1002 cases end the socket alike
      break;
    }
    bool fin = f.fin;
    int op = f.op;
    uint64_t len = f.len;
    std::string data(len, '\0');
    if (len && !s->read_exact(data.data(), len)) break;
    for (size_t i = 0; i < len; ++i) data[i] = static_cast<char>(data[i] ^ f.mask[i % 4]);
    if (op == 8) {
      s->send_frame(8, data.substr(0, 2));
      break;
    }
    if (op == 9) {
      s->send_frame(10, data);
      continue;
    }
    if (op == 10) continue;
    if (op == 1 || op == 2) {
      message = std::move(data);
      message_op = op;
    } else {
      message += data;  // a continuation (frame_allowed refused the rest)
    }
    if (!fin) continue;
    // Every kind of message goes through the same error handling: a bad one is answered, the socket stays.
    try {
      if (message_op == 1) handle_text(s, message);
      else handle_binary(s, message);
    } catch (const std::exception& e) {
      std::cerr << "[realtime] message: " << e.what() << "\n";
      s->send(nullptr, nullptr, "phoenix", "phx_error", {{"reason", "malformed message"}});
    }
    message.clear();
    message_op = 0;
  }
  s->finish();
  std::vector<std::pair<std::string, json>> left;
  {
    std::lock_guard<std::mutex> lock(s->mu);
    for (auto& [topic, ch] : s->channels)
      if (!ch.presence_meta.is_null()) left.emplace_back(topic, json{{ch.presence_key, {{"metas", {ch.presence_meta}}}}});
    s->channels.clear();
  }
  for (auto& [topic, leaves] : left) presence_diff(topic, json::object(), leaves);
}

std::vector<std::shared_ptr<RtSocket>> Realtime::live_sockets() {
  std::vector<std::shared_ptr<RtSocket>> out;
  std::lock_guard<std::mutex> lock(mu_);
  for (auto& w : sockets_)
    if (auto s = w.lock(); s && s->open) out.push_back(std::move(s));
  return out;
}

void Realtime::presence_diff(const std::string& topic, const json& joins, const json& leaves) {
  for (auto& s : live_sockets()) {
    std::string ref;
    {
      std::lock_guard<std::mutex> lock(s->mu);
      auto it = s->channels.find(topic);
      if (it == s->channels.end()) continue;
      ref = it->second.join_ref;
    }
    s->send(ref, nullptr, topic, "presence_diff", {{"joins", joins}, {"leaves", leaves}});
  }
}

// A user broadcast goes to every channel joined to the topic (the sender's own only with `self`) as the
// library's binary user-broadcast frame.
void Realtime::broadcast(const std::shared_ptr<RtSocket>& s, const std::string& topic, const std::string& event,
                         int encoding, const std::string& payload, const json& ref) {
  json join_ref;
  bool joined = false, self = false, ack = false, is_private = false, can_write = true;
  {
    std::lock_guard<std::mutex> lock(s->mu);
    auto it = s->channels.find(topic);
    if (it != s->channels.end()) {
      joined = true;
      join_ref = it->second.join_ref;
      self = it->second.self;
      ack = it->second.ack;
      is_private = it->second.is_private;
      can_write = it->second.can_write;
    }
  }
  if (!joined) {
    s->send(nullptr, ref, topic, "phx_reply", {{"status", "error"}, {"response", {{"reason", "unmatched topic"}}}});
    return;
  }
  if (topic.size() > 255 || event.size() > 255) {
    s->send(join_ref, ref, topic, "phx_reply", {{"status", "error"}, {"response", {{"reason", "topic or event too long"}}}});
    return;
  }
  if (!can_write) {
    s->send(join_ref, ref, topic, "phx_reply",
            {{"status", "error"}, {"response", {{"reason", "You do not have permission to write to this channel"}}}});
    return;
  }
  fanout(self ? nullptr : s.get(), topic, is_private, event, encoding, payload);
  if (ack) s->send(join_ref, ref, topic, "phx_reply", {{"status", "ok"}, {"response", json::object()}});
}

void Realtime::fanout(const RtSocket* skip, const std::string& topic, bool is_private, const std::string& event,
                      int encoding, const std::string& payload) {
  std::string frame;
  frame.push_back(4);
  frame.push_back(static_cast<char>(topic.size()));
  frame.push_back(static_cast<char>(event.size()));
  frame.push_back(0);
  frame.push_back(static_cast<char>(encoding));
  frame += topic + event + payload;
  for (auto& other : live_sockets()) {
    if (other.get() == skip) continue;
    {
      std::lock_guard<std::mutex> lock(other->mu);
      auto it = other->channels.find(topic);
      if (it == other->channels.end() || it->second.is_private != is_private) continue;
    }
    other->send_frame(2, frame);
  }
}

bool Realtime::authorize(const std::string& role, const json& claims, const std::string& topic, bool write) {
  if (role == "service_role") return true;
  try {
    return pg::transaction(pool_, [&](pg::Connection& c) {
      std::string sub = claims.contains("sub") && claims["sub"].is_string() ? claims["sub"].get<std::string>() : "";
      c.query("select set_config('role', $1, true), set_config('request.jwt.claims', $2, true), "
              "set_config('request.jwt.claim.sub', $3, true), set_config('request.jwt.claim.role', $1, true)",
              {role, claims.dump(), sub});
      return c.query("select coalesce(halvane_realtime.authorize($1, $2::boolean), false)",
                     {topic, write ? "true" : "false"})
                 .get(0, 0) == "t";
    });
  } catch (const std::exception& e) {
    std::cerr << "[realtime] authorize " << topic << ": " << e.what() << "\n";
    return false;
  }
}

Response Realtime::http_broadcast(const Request& req, const std::string& rest) {
  auto fail = [](int status, const std::string& message) { return Response::json(status, {{"error", message}, {"message", message}}); };
  std::string key = req.header("apikey");
  std::string authz = req.header("authorization");
  std::string token = authz.size() > 7 && to_lower(authz.substr(0, 7)) == "bearer " ? trim(authz.substr(7)) : key;
  auto v = jwt::verify(token, secret_, now_seconds());
  if (!v.error.empty()) return fail(401, v.expired ? "Token has expired" : "Invalid token");
  std::string role = v.claims.value("role", "anon");
  if (role != "anon" && role != "authenticated" && role != "service_role") return fail(401, "role not allowed");
  if (!session_live(v.claims)) return fail(401, kSessionEnded);
  struct Msg {
    std::string topic, event, payload;
    int encoding;
    bool is_private;
  };
  std::vector<Msg> msgs;
  if (rest.empty() || rest == "/") {
    json body = parse_json(req.body);
    if (!body.is_object() || !body.value("messages", json()).is_array()) return fail(400, "messages must be a list");
    for (const json& m : body["messages"]) {
      if (!m.is_object() || !m.value("topic", json()).is_string() || !m.value("event", json()).is_string())
        return fail(400, "each message needs a topic and an event");
      msgs.push_back({m["topic"], m["event"], m.value("payload", json::object()).dump(), 1, m.value("private", json(false)) == json(true)});
    }
  } else {
    size_t e = rest.rfind("/events/");
    if (rest[0] != '/' || e == std::string::npos || e == 0) return fail(404, "Not found");
    bool is_private = false;
    for (const auto& [k, val] : parse_query_string(req.query))
      if (k == "private") is_private = val == "true";
    bool binary = to_lower(req.header("content-type")).rfind("application/octet-stream", 0) == 0;
    json payload = binary ? json() : parse_json(req.body);
    if (!binary && payload.is_discarded()) return fail(400, "payload must be JSON");
    msgs.push_back({rest.substr(1, e - 1), rest.substr(e + 8), binary ? req.body : payload.dump(), binary ? 0 : 1, is_private});
  }
  if (msgs.size() > 100) return fail(400, "at most 100 messages per request");
  for (const Msg& m : msgs) {
    if (m.topic.empty() || m.topic.size() + 9 > 255 || m.event.size() > 255) return fail(400, "topic or event too long");
    if (m.is_private && !authorize(role, v.claims, m.topic, true))
      return fail(403, "You do not have permission to write to this channel");
  }
  for (const Msg& m : msgs) fanout(nullptr, "realtime:" + m.topic, m.is_private, m.event, m.encoding, m.payload);
  Response r;
  r.status = 202;
  return r;
}

void Realtime::handle_binary(const std::shared_ptr<RtSocket>& s, const std::string& d) {
  auto b = ws::decode_user_broadcast(d);
  if (!b) {
    s->send(nullptr, nullptr, "phoenix", "phx_error", {{"reason", "malformed message"}});
    return;
  }
  json ref = b->ref.empty() ? json(nullptr) : json(b->ref);
  broadcast(s, b->topic, b->event, b->encoding, b->payload, ref);
}

void Realtime::handle_text(const std::shared_ptr<RtSocket>& s, const std::string& text) {
  json m = parse_json(text);
  if (!m.is_array() || m.size() != 5 || !m[2].is_string() || !m[3].is_string()) {
    s->send(nullptr, nullptr, "phoenix", "phx_error", {{"reason", "malformed message"}});
    return;
  }
  json join_ref = m[0], ref = m[1], payload = m[4];
  std::string topic = m[2], event = m[3];
  auto reply = [&](const std::string& status, const json& response) {
    s->send(join_ref, ref, topic, "phx_reply", {{"status", status}, {"response", response}});
  };
  auto error = [&](const std::string& reason) { reply("error", {{"reason", reason}}); };
  if (!payload.is_object()) payload = json::object();

  if (topic == "phoenix") {
    if (event == "heartbeat") reply("ok", json::object());
    else error("unknown event");
    return;
  }
  if (event == "phx_join") {
    if (topic.rfind("realtime:", 0) != 0) return error("unknown topic");
    std::string token = payload.value("access_token", json()).is_string() ? payload["access_token"].get<std::string>() : s->key;
    auto v = jwt::verify(token, secret_, now_seconds());
    if (!v.error.empty()) return error(v.expired ? "Token has expired" : "Invalid token");
    if (!session_live(v.claims)) return error(kSessionEnded);
    Channel ch;
    ch.join_ref = join_ref.is_string() ? join_ref.get<std::string>() : "";
    ch.claims = v.claims;
    ch.role = v.claims.value("role", "anon");
    if (ch.role != "anon" && ch.role != "authenticated" && ch.role != "service_role") return error("role not allowed");
    json config = payload.value("config", json::object());
    json changes = config.is_object() ? config.value("postgres_changes", json::array()) : json::array();
    json echoed = json::array();
    if (!changes.is_array()) return error("invalid postgres_changes");
    if (config.is_object()) {
      json b = config.value("broadcast", json::object()), pr = config.value("presence", json::object());
      if (b.is_object()) {
        ch.self = b.value("self", json(false)) == json(true);
        ch.ack = b.value("ack", json(false)) == json(true);
      }
      if (pr.is_object()) {
        ch.presence = pr.value("enabled", json(false)) == json(true);
        if (pr.contains("key") && pr["key"].is_string()) ch.presence_key = pr["key"];
      }
    }
    if (ch.presence_key.empty()) ch.presence_key = random_token(16);
    ch.is_private = config.is_object() && config.value("private", json(false)) == json(true);
    if (ch.is_private) {
      std::string sub_topic = topic.substr(9);
      if (!authorize(ch.role, ch.claims, sub_topic, false))
        return error("Unauthorized: You do not have permissions to read from this Channel topic: " + sub_topic);
      ch.can_write = authorize(ch.role, ch.claims, sub_topic, true);
    }
    for (const json& c : changes) {
      if (!c.is_object()) return error("invalid postgres_changes binding");
      Binding b;
      b.event = c.value("event", json("*")).is_string() ? c.value("event", "*") : "";
      b.schema = c.value("schema", json("public")).is_string() ? c.value("schema", "public") : "";
      b.table = c.contains("table") && c["table"].is_string() ? c["table"].get<std::string>() : "*";
      if (b.event != "*" && b.event != "INSERT" && b.event != "UPDATE" && b.event != "DELETE")
        return error("invalid event " + b.event);
      if (b.schema.empty()) return error("invalid schema");
      if (c.contains("filter") && !c["filter"].is_null()) {
        if (!c["filter"].is_string() || !(b.filter = parse_filter(c["filter"].get<std::string>())))
          return error("invalid filter");
      }
      b.id = next_binding_++;
      b.echo = c;
      b.echo["id"] = b.id;
      echoed.push_back(b.echo);
      ch.bindings.push_back(std::move(b));
    }
    bool presence = ch.presence;
    {
      std::lock_guard<std::mutex> lock(s->mu);
      s->channels[topic] = std::move(ch);
    }
    reply("ok", {{"postgres_changes", echoed}});
    if (presence) {
      json state = json::object();
      for (auto& o : live_sockets()) {
        std::lock_guard<std::mutex> lock(o->mu);
        auto it = o->channels.find(topic);
        if (it != o->channels.end() && !it->second.presence_meta.is_null())
          state[it->second.presence_key]["metas"].push_back(it->second.presence_meta);
      }
      s->send(join_ref, nullptr, topic, "presence_state", state);
    }
    if (!echoed.empty())
      s->send(join_ref, nullptr, topic, "system",
              {{"status", "ok"}, {"message", "Subscribed to PostgreSQL"}, {"extension", "postgres_changes"},
               {"channel", topic.substr(9)}});
    return;
  }

  // A pushed token is checked (signature, expiry, live session) before the channel is locked.
  jwt::Verified pushed;
  bool pushed_ok = false;
  if (event == "access_token") {
    std::string token = payload.value("access_token", json()).is_string() ? payload["access_token"].get<std::string>() : "";
    pushed = jwt::verify(token, secret_, now_seconds());
    std::string role = pushed.error.empty() ? pushed.claims.value("role", "") : "";
    pushed_ok = (role == "anon" || role == "authenticated" || role == "service_role") &&
                session_live(pushed.claims);
  }
  std::unique_lock<std::mutex> lock(s->mu);
  auto it = s->channels.find(topic);
  if (it == s->channels.end()) {
    lock.unlock();
    return error("unmatched topic");
  }
  if (event == "phx_leave") {
    json meta = it->second.presence_meta;
    std::string key = it->second.presence_key;
    s->channels.erase(it);
    lock.unlock();
    reply("ok", json::object());
    if (!meta.is_null()) presence_diff(topic, json::object(), {{key, {{"metas", {meta}}}}});
    return;
  }
  if (event == "presence") {
    std::string what = payload.value("event", json("")).is_string() ? payload.value("event", "") : "";
    if (what != "track" && what != "untrack") {
      lock.unlock();
      return error("unknown presence event");
    }
    if (!it->second.can_write) {
      lock.unlock();
      return error("You do not have permission to write to this channel");
    }
    json prev = it->second.presence_meta, meta;
    std::string key = it->second.presence_key;
    if (what == "track") {
      meta = payload.value("payload", json::object());
      if (!meta.is_object()) meta = json::object();
      meta["phx_ref"] = random_token(12);
    }
    it->second.presence_meta = meta;
    lock.unlock();
    reply("ok", json::object());
    json joins = json::object(), leaves = json::object();
    if (!meta.is_null()) joins[key] = {{"metas", {meta}}};
    if (!prev.is_null()) leaves[key] = {{"metas", {prev}}};
    if (!joins.empty() || !leaves.empty()) presence_diff(topic, joins, leaves);
    return;
  }
  if (event == "broadcast") {
    lock.unlock();
    std::string name = payload.value("event", json("")).is_string() ? payload.value("event", "") : "";
    return broadcast(s, topic, name, 1, payload.value("payload", json::object()).dump(), ref);
  }
  if (event == "access_token") {
    if (pushed_ok) {
      it->second.claims = pushed.claims;
      it->second.role = pushed.claims.value("role", "");
      return;
    }
    std::string chan_ref = it->second.join_ref;
    s->channels.erase(it);
    lock.unlock();
    std::string why = pushed.expired ? "Token has expired" : pushed.error.empty() ? kSessionEnded : "Invalid token";
    s->send(chan_ref, nullptr, topic, "system", {{"status", "error"}, {"extension", "system"}, {"message", why}});
    s->send(chan_ref, nullptr, topic, "phx_close", json::object());
    return;
  }
  lock.unlock();
  error("unknown event");
}

void Realtime::listen_loop() {
  pg::Connection c(conninfo_);
  c.exec("listen halvane_realtime");
  c.exec("delete from halvane_realtime.changes");  // nobody was subscribed while the server was down
  auto swept = std::chrono::steady_clock::now();
  while (running_) {
    if (std::chrono::steady_clock::now() - swept > std::chrono::seconds(5)) {
      close_ended_sessions(c);
      swept = std::chrono::steady_clock::now();
    }
    pg::Result r = c.query(
        "delete from halvane_realtime.changes where id in (select id from halvane_realtime.changes order by id limit 500) "
        "returning id, schema_name, table_name, op, new_row::text, old_row::text, "
        "to_char(commit_time at time zone 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS.US\"Z\"')");
    if (r.rows() > 0) {
      std::vector<json> changes;
      for (int i = 0; i < r.rows(); ++i)
        changes.push_back({{"id", std::stoll(r.get(i, 0))}, {"schema", r.get(i, 1)}, {"table", r.get(i, 2)},
                           {"type", r.get(i, 3)},
                           {"new", r.null(i, 4) ? json(nullptr) : json::parse(r.get(i, 4))},
                           {"old", r.null(i, 5) ? json(nullptr) : json::parse(r.get(i, 5))},
                           {"commit_timestamp", r.get(i, 6)}});
      std::sort(changes.begin(), changes.end(), [](const json& a, const json& b) { return a["id"] < b["id"]; });
      deliver(changes);
      continue;
    }
    // A notification that arrived while the query ran is already in libpq's queue, not on the socket:
    // look there first, or the change would wait for the poll timeout.
    if (!PQconsumeInput(c.raw())) throw std::runtime_error(PQerrorMessage(c.raw()));
    bool woken = false;
    while (PGnotify* n = PQnotifies(c.raw())) {
      PQfreemem(n);
      woken = true;
    }
    if (woken) continue;
    pollfd p{PQsocket(c.raw()), POLLIN, 0};
    ::poll(&p, 1, 1000);
    if (!PQconsumeInput(c.raw())) throw std::runtime_error(PQerrorMessage(c.raw()));
    while (PGnotify* n = PQnotifies(c.raw())) PQfreemem(n);
  }
}

namespace {

struct Sub {
  std::shared_ptr<RtSocket> socket;
  std::string topic, join_ref, role;
  json claims;
  std::vector<Binding> bindings;
};

}  // namespace

// Each change goes to the channels whose bindings match it, as seen by the channel's user: one transaction
// per distinct set of claims checks every candidate change with row-level security and column privileges.
void Realtime::deliver(const std::vector<json>& changes) {
  std::vector<Sub> subs;
  int64_t now = now_seconds();
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto& w : sockets_) {
      auto s = w.lock();
      if (!s || !s->open) continue;
      std::lock_guard<std::mutex> l2(s->mu);
      for (auto& [topic, ch] : s->channels) {
        // A channel whose token expired gets no rows until the client pushes a valid one.
        auto exp = ch.claims.find("exp");
        if (exp != ch.claims.end() && exp->is_number() && exp->get<double>() <= static_cast<double>(now)) continue;
        if (!ch.bindings.empty()) subs.push_back({s, topic, ch.join_ref, ch.role, ch.claims, ch.bindings});
      }
    }
  }
  if (subs.empty()) return;
  auto table_matches = [](const Binding& b, const json& c) {
    std::string type = c["type"];
    return (b.event == "*" || b.event == type) && (b.schema == "*" || b.schema == c["schema"]) &&
           (b.table == "*" || b.table == c["table"]);
  };
  // claims → (sub index, change index) candidates
  std::map<std::string, std::vector<std::pair<size_t, size_t>>> groups;
  for (size_t si = 0; si < subs.size(); ++si) {
    std::vector<std::pair<size_t, size_t>>* group = nullptr;
    for (size_t ci = 0; ci < changes.size(); ++ci)
      for (const Binding& b : subs[si].bindings)
        if (table_matches(b, changes[ci])) {
          if (!group) group = &groups[subs[si].claims.dump()];
          group->emplace_back(si, ci);
          break;
        }
  }
  std::vector<std::tuple<size_t, size_t, std::string>> out;  // change index, sub index, frame

  std::vector<size_t> ended;  // subscriptions whose session ended: their channels are closed
  for (auto& group : groups) {
    const std::string& claims_text = group.first;
    const auto& cands = group.second;
    const Sub& first = subs[cands.front().first];
    std::string sub = first.claims.contains("sub") && first.claims["sub"].is_string() ? first.claims["sub"].get<std::string>() : "";
    std::string session = first.claims.contains("session_id") && first.claims["session_id"].is_string()
                              ? first.claims["session_id"].get<std::string>()
                              : "";
    std::map<size_t, std::optional<std::pair<json, json>>> seen;  // change → visible (new, old) restricted
    std::vector<size_t> distinct;                                  // the changes to check, in order
    for (auto& [si, ci] : cands)
      if (seen.emplace(ci, std::nullopt).second) distinct.push_back(ci);
    auto table_of = [&](size_t ci) {
      return pg::quote_ident(changes[ci]["schema"]) + "." + pg::quote_ident(changes[ci]["table"]);
    };
    try {
      pg::Lease c = pool_.acquire();
      for (size_t ci : distinct) {
        std::string qt = table_of(ci);
        if (primary_keys_.count(qt)) continue;
        pg::Result pk = c->query(
            "select a.attname from pg_index i join pg_attribute a on a.attrelid = i.indrelid and a.attnum = any(i.indkey) "
            "where i.indrelid = $1::regclass and i.indisprimary order by a.attnum",
            {qt});
        std::vector<std::string> keys;
        for (int i = 0; i < pk.rows(); ++i) keys.push_back(pk.get(i, 0));
        primary_keys_[qt] = std::move(keys);
      }
      // One round trip: the caller's context and the columns its role may read, then each change in a segment
      // of its own (an error there fails only that change). The row may have changed or gone since: its captured
      // image is put back where the key is free (no triggers), checked as the user, and rolled back.
      std::vector<pg::Statements> segments(1);
      segments[0].push_back({"begin", {}});
      segments[0].push_back(caller_context(first.role, claims_text, sub, session, 5000));
      std::vector<std::string> tables_read;
      for (size_t ci : distinct) {
        std::string qt = table_of(ci);
        if (std::find(tables_read.begin(), tables_read.end(), qt) != tables_read.end()) continue;
        tables_read.push_back(qt);
        segments[0].push_back({"select attname from pg_attribute where attrelid = $1::regclass and attnum > 0 and "
                               "not attisdropped and has_column_privilege(attrelid, attnum, 'SELECT')",
                               {qt}});
      }
      segments[0].push_back({"savepoint rt_row", {}});
      std::map<size_t, size_t> check_of;  // change → index of its check among the outcomes
      size_t index = segments[0].size();
      for (size_t ci : distinct) {
        const json& ch = changes[ci];
        std::string qt = table_of(ci);
        const auto& pk = primary_keys_[qt];
        if (pk.empty()) continue;
        std::string lhs, rhs;
        for (const auto& k : pk) {
          lhs += (lhs.empty() ? "" : ", ") + std::string("t.") + pg::quote_ident(k);
          rhs += (rhs.empty() ? "" : ", ") + std::string("r.") + pg::quote_ident(k);
        }
        std::string image = (ch["type"] == "DELETE" ? ch["old"] : ch["new"]).dump();
        segments.push_back(
            {{"rollback to savepoint rt_row", {}},
             {"select set_config('role', 'none', true), set_config('session_replication_role', 'replica', true)", {}},
             {"insert into " + qt + " overriding system value select * from jsonb_populate_record(null::" + qt +
                  ", $1::jsonb) on conflict do nothing",
              {image}},
             {"select set_config('role', $1, true)", {first.role}},
             {"select exists(select 1 from " + qt + " t where (" + lhs + ") = (select " + rhs +
                  " from jsonb_populate_record(null::" + qt + ", $1::jsonb) r))",
              {image}}});
        check_of[ci] = index + 4;
        index += 5;
      }
      segments.push_back({{"rollback", {}}});
      auto outcomes = c->pipeline(segments);
      if (outcomes[1].error) throw *outcomes[1].error;  // the caller's context: an ended session, say
      std::map<std::string, std::vector<std::string>> readable;  // table → columns the role may select
      for (size_t t = 0; t < tables_read.size(); ++t) {
        const pg::Outcome& o = outcomes[2 + t];
        if (o.error) throw *o.error;
        auto& cols = readable[tables_read[t]];
        for (int i = 0; i < o.result->rows(); ++i) cols.push_back(o.result->get(i, 0));
      }
      for (size_t ci : distinct) {
        auto at = check_of.find(ci);
        if (at == check_of.end()) continue;
        const pg::Outcome& o = outcomes[at->second];
        if (o.error || o.result->get(0, 0) != "t") continue;
        std::string qt = table_of(ci);
        const auto& cols = readable[qt];
        const auto& pk = primary_keys_[qt];
        if (!std::all_of(pk.begin(), pk.end(), [&](const std::string& k) {
              return std::find(cols.begin(), cols.end(), k) != cols.end();
            }))
          continue;
        auto restrict_to = [&](const json& row) {
          if (!row.is_object()) return json::object();
          json r = json::object();
          for (const auto& k : cols)
            if (row.contains(k)) r[k] = row[k];
          return r;
        };
        seen[ci] = std::make_pair(restrict_to(changes[ci]["new"]), restrict_to(changes[ci]["old"]));
      }
    } catch (const pg::Error& e) {
      if (e.sqlstate == "PT401")
        for (const auto& cand : cands) ended.push_back(cand.first);
      else
        std::cerr << "[realtime] visibility check: " << e.what() << "\n";
      continue;
    } catch (const std::exception& e) {
      std::cerr << "[realtime] visibility check: " << e.what() << "\n";
      continue;
    }
    // The frame's data is encoded once per change; each subscriber's frame adds its channel and bindings.
    std::map<size_t, std::string> data_text;
    for (auto& [si, ci] : cands) {
      auto& vis = seen[ci];
      if (!vis) continue;
      const json& ch = changes[ci];
      const auto& [rec, old] = *vis;
      json ids = json::array();
      for (const Binding& b : subs[si].bindings) {
        if (!table_matches(b, ch)) continue;
        if (b.filter && !filter_matches(*b.filter, ch["type"] == "DELETE" ? old : rec)) continue;
        ids.push_back(b.id);
      }
      if (ids.empty()) continue;
      auto text = data_text.find(ci);
      if (text == data_text.end()) {
        json data = {{"schema", ch["schema"]}, {"table", ch["table"]}, {"commit_timestamp", ch["commit_timestamp"]},
                     {"type", ch["type"]}, {"columns", json::array()}, {"errors", nullptr}};
        if (ch["type"] != "DELETE") data["record"] = rec;
        if (ch["type"] != "INSERT") data["old_record"] = old;
        text = data_text.emplace(ci, dump_json(data)).first;
      }
      out.emplace_back(ci, si,
                       "[" + dump_json(subs[si].join_ref) + ",null," + dump_json(subs[si].topic) +
                           ",\"postgres_changes\",{\"data\":" + text->second + ",\"ids\":" + ids.dump() + "}]");
    }
  }
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return std::get<0>(a) < std::get<0>(b); });
  for (auto& [ci, si, frame] : out) subs[si].socket->send_frame(1, frame);
  std::sort(ended.begin(), ended.end());
  ended.erase(std::unique(ended.begin(), ended.end()), ended.end());
  for (size_t si : ended) {
    const Sub& sb = subs[si];
    {
      std::lock_guard<std::mutex> lock(sb.socket->mu);
      auto it = sb.socket->channels.find(sb.topic);
      if (it == sb.socket->channels.end() || it->second.join_ref != sb.join_ref) continue;
      sb.socket->channels.erase(it);
    }
    sb.socket->send(sb.join_ref, nullptr, sb.topic, "system",
                    {{"status", "error"}, {"extension", "system"}, {"message", kSessionEnded}});
    sb.socket->send(sb.join_ref, nullptr, sb.topic, "phx_close", json::object());
  }
}

// Channels joined with a session that has since ended (sign-out elsewhere, password change) are closed, so
// their broadcasts and presence stop too, not only their rows.
void Realtime::close_ended_sessions(pg::Connection& c) {
  struct Joined {
    std::shared_ptr<RtSocket> socket;
    std::string topic, join_ref, session;
  };
  std::vector<Joined> joined;
  json sessions = json::array();
  for (auto& s : live_sockets()) {
    std::lock_guard<std::mutex> lock(s->mu);
    for (auto& [topic, ch] : s->channels) {
      if (ch.role != "authenticated") continue;
      std::string session = ch.claims.contains("session_id") && ch.claims["session_id"].is_string()
                                ? ch.claims["session_id"].get<std::string>()
                                : "";
      joined.push_back({s, topic, ch.join_ref, session});
      sessions.push_back(session);
    }
  }
  if (joined.empty()) return;
  pg::Result r = c.query("select v from json_array_elements_text($1::json) v where not exists "
                         "(select 1 from auth.sessions s where s.id::text = v)",
                         {sessions.dump()});
  std::set<std::string> ended;
  for (int i = 0; i < r.rows(); ++i) ended.insert(r.get(i, 0));
  for (const auto& j : joined) {
    if (!ended.count(j.session)) continue;
    json meta;
    std::string key;
    {
      std::lock_guard<std::mutex> lock(j.socket->mu);
      auto it = j.socket->channels.find(j.topic);
      if (it == j.socket->channels.end() || it->second.join_ref != j.join_ref) continue;
      meta = it->second.presence_meta;
      key = it->second.presence_key;
      j.socket->channels.erase(it);
    }
    j.socket->send(j.join_ref, nullptr, j.topic, "system", {{"status", "error"}, {"extension", "system"}, {"message", kSessionEnded}});
    j.socket->send(j.join_ref, nullptr, j.topic, "phx_close", json::object());
    if (!meta.is_null()) presence_diff(j.topic, json::object(), {{key, {{"metas", {meta}}}}});
  }
}

bool Realtime::session_live(const json& claims) {
  if (!claims.is_object() || claims.value("role", json("")) != json("authenticated")) return true;
  std::string session = claims.contains("session_id") && claims["session_id"].is_string() ? claims["session_id"].get<std::string>() : "";
  pg::Lease c = pool_.acquire();
  return c->query("select exists (select 1 from auth.sessions where id::text = $1)", {session}).get(0, 0) == "t";
}

}  // namespace halvane
