/*
 * Serves realtime WebSocket clients and pushes database row changes, broadcasts and presence to
 * the channels they join. Each connection gets an RtSocket: serve reads and unmasks frames on the
 * calling thread and dispatches messages, while a dedicated writer thread drains a bounded queue,
 * so a slow reader never blocks a sender. A listener thread repeatedly snapshots the channels that
 * have row bindings (subscribers), takes pending changes through halvane_realtime.take_changes in
 * one pipelined round trip, and hands the matching frames to send_all, which batches them per
 * socket. Broadcasts and presence diffs fan out to every live socket joined to the topic, and
 * joined sessions are rechecked against auth.sessions every five seconds. Realtime::mu_ guards the
 * weak socket list and, when both are held, is taken before a socket's mu; qmu is only ever taken
 * on its own.
 */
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
#include "send_ring.hpp"
#include "ws_frames.hpp"

namespace halvane {

namespace beast = boost::beast;
namespace http = beast::http;
using nlohmann::json;

namespace {

// Sent wherever an authenticated channel's session_id no longer has a row in auth.sessions: as a
// 401 body, as a join error, and in the system message that precedes phx_close.
const char* const kSessionEnded = "Session from session_id claim in JWT does not exist";

// Built only by parse_filter. values is never empty, because even `in.()` yields one empty item,
// so filter_matches may always read values[0].
struct Filter {
  std::string column, op;
  std::vector<std::string> values;  // one value, several for `in`
};

// id comes from next_binding_ and is echoed back to the client so that deliver can list which
// bindings matched. event, schema and table use "*" as a wildcard and default to "*", "public" and
// "*" at join.
struct Binding {
  int id = 0;
  std::string event, schema, table;
  std::optional<Filter> filter;
  json echo;  // the binding as the client sent it, plus its id
};

// One joined topic on a socket, keyed by the full "realtime:..." topic. The close paths compare
// join_ref so that a stale snapshot never closes a channel that was rejoined under the same topic.
// role and claims come from the verified token and are replaced by a valid access_token push.
struct Channel {
  std::string join_ref, role;
  json claims;
  std::string claims_text;  // claims.dump(), kept with them
  std::vector<Binding> bindings;
  // self: the sender receives its own broadcasts. ack: the sender gets a reply after a broadcast.
  // presence: only decides whether presence_state is sent on join.
  bool self = false, ack = false, presence = false;
  // Private channels exchange broadcasts only with private channels. can_write stays true on
  // public channels and holds the write authorization result on private ones.
  bool is_private = false, can_write = true;
  std::string presence_key;
  json presence_meta;  // null when not tracking
};

// `column=op.value` with the operators the client library offers for row changes.
std::optional<Filter> parse_filter(const std::string& text) {
  // Splits at the first '=' and then at the first '.', so a value may contain more dots:
  // "price=gt.1.5" gives column "price", op "gt", value "1.5". An `in` example: `id=in.(1, "a b")`
  // gives values {"1", "a b"}. The column must be non-empty, but a value may be.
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
  // The list must be wrapped in parentheses. Without them the whole filter is rejected.
  if (f.op == "in") {
    if (v.size() < 2 || v.front() != '(' || v.back() != ')') return std::nullopt;
    std::string inner = v.substr(1, v.size() - 2);
    size_t start = 0;
    while (true) {
      size_t c = inner.find(',', start);
      // Each item is trimmed, and its quotes are stripped only when both ends carry one. A comma
      // inside quotes still splits the item.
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

// Renders a record value as the text that filters compare against. Strings are taken unquoted,
// null becomes "null", and numbers, booleans and objects use dump(). So eq.true matches a JSON
// true and eq.null matches a null column.
std::string text_of(const json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return "null";
  return v.dump();
}

bool filter_matches(const Filter& f, const json& record) {
  // A record without the column fails every operator, including neq.
  if (!record.is_object() || !record.contains(f.column)) return false;
  const json& v = record[f.column];
  std::string s = text_of(v);
  if (f.op == "eq") return s == f.values[0];
  if (f.op == "neq") return s != f.values[0];
  if (f.op == "in") return std::find(f.values.begin(), f.values.end(), s) != f.values.end();
  // The ordering operators never match a null value.
  if (v.is_null()) return false;
  int cmp;
  char* end = nullptr;
  // The comparison is numeric only when the record holds a JSON number and the whole filter value
  // parses as a number. Otherwise the texts are compared byte by byte, so the string "10" is lt.9
  // while the number 10 is gt.9.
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

// Per-socket queue caps: 4096 frames or 8 MiB. Exceeding either one drops the socket rather than
// blocking whoever is sending.
constexpr size_t kMaxQueuedFrames = 4096;
constexpr size_t kMaxQueuedBytes = 8u << 20;

// Shared by the serving thread (the reader), its writer thread, the listener thread, and other
// sockets' threads that fan out to it. mu guards channels, qmu guards the queue fields, and open
// is atomic so it can be read without either lock.
struct RtSocket {
  // Borrowed from the asio socket that serve was given. Nothing here closes it; drop_locked only
  // shuts it down.
  int fd = -1;
  std::atomic<bool> open{true};
  std::mutex mu;
  std::map<std::string, Channel> channels;  // by topic
  json key_claims;                          // from the apikey the socket connected with
  // The raw apikey token. A join without its own access_token verifies this one instead.
  std::string key;

  // Frames wait in a bounded queue for this socket's writer thread, so no sender ever waits for a slow
  // reader; a socket whose queue overflows is disconnected.
  std::mutex qmu;
  std::condition_variable qcv;
  std::deque<std::string> queue;
  size_t queued_bytes = 0;
  // Set by finish: the writer sends what is still queued and then exits.
  bool closing = false;
  bool writing = false;   // the writer thread is sending a frame it took from the queue
  bool reserved = false;  // a batch is sending to the socket directly: the queue waits behind it
  std::thread writer;

  void send_frame(int opcode, const std::string& data) { send_encoded(ws::encode_frame(opcode, data)); }
  // Sends directly only when nothing is queued, in flight or reserved, so frames keep their order.
  // A partial write queues the rest: for a 100-byte frame of which send takes 60, the last 40
  // bytes wait for the writer. A hard send error drops the socket.
  void send_encoded(std::string f) {
    std::lock_guard<std::mutex> lock(qmu);
    // After a drop or finish, frames are discarded silently.
    if (!open || closing) return;
    if (queue.empty() && !writing && !reserved) {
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
    // The caps apply to what remains of the frame after any direct send.
    if (queue.size() >= kMaxQueuedFrames || queued_bytes + f.size() > kMaxQueuedBytes) {
      drop_locked();
      return;
    }
    queued_bytes += f.size();
    queue.push_back(std::move(f));
    // Only the writer thread waits on qcv while frames can still arrive.
    qcv.notify_one();
  }
  // Must be called with qmu held. The shutdown makes the reader's recv and the writer's send fail,
  // but the descriptor itself stays open.
  void drop_locked() {
    open = false;
    queue.clear();
    queued_bytes = 0;
    ::shutdown(fd, SHUT_RDWR);  // the reader sees the end of the stream and finishes the socket
    qcv.notify_all();
  }
  // A batch may send to the socket itself when nothing waits to go out before its frames.
  bool reserve() {
    std::lock_guard<std::mutex> lock(qmu);
    if (!open || closing || writing || reserved || !queue.empty()) return false;
    reserved = true;
    return true;
  }
  // The batch's send came to `result` (bytes or -errno): what did not go out waits first in the queue.
  void release(std::string f, long result) {
    std::lock_guard<std::mutex> lock(qmu);
    reserved = false;
    if (result < 0 && result != -EAGAIN && result != -EWOULDBLOCK && result != -EINTR) {
      drop_locked();
      return;
    }
    // If the socket was dropped during the reservation, the remainder is discarded.
    if (open && result > 0) f.erase(0, static_cast<size_t>(result));
    if (open && !f.empty()) {
      if (queue.size() >= kMaxQueuedFrames || queued_bytes + f.size() > kMaxQueuedBytes) {
        drop_locked();
        return;
      }
      queued_bytes += f.size();
      queue.push_front(std::move(f));
    }
    // Only a writer with frames waiting or a closing socket waits for the batch: nobody else is woken.
    if (!queue.empty() || closing) qcv.notify_all();
  }
  // Sends block for at most the 10-second SO_SNDTIMEO. Any failure or timeout (w <= 0) drops the
  // socket. The wait also holds off while a batch reservation is active, and the loop ends once
  // closing is set and the queue is empty.
  void write_loop() {
    while (true) {
      std::string f;
      {
        std::unique_lock<std::mutex> lock(qmu);
        qcv.wait(lock, [&] { return (!reserved && (!queue.empty() || closing)) || !open; });
        if (!open || queue.empty()) return;
        f = std::move(queue.front());
        queue.pop_front();
        queued_bytes -= f.size();
        // writing keeps send_encoded from sending directly while this frame is only partly out,
        // which would interleave bytes on the wire.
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
    std::unique_lock<std::mutex> lock(qmu);
    qcv.wait(lock, [&] { return !reserved; });  // the descriptor stays ours until a batch's send is over
    open = false;
  }
  // Wraps the five protocol fields (join_ref, ref, topic, event, payload) as one JSON array in a
  // text frame.
  void send(const json& join_ref, const json& ref, const std::string& topic, const std::string& event, const json& payload) {
    send_frame(1, dump_json(json::array({join_ref, ref, topic, event, payload})));
  }
  // Returns false on end of stream, on an error, or when SO_RCVTIMEO expires. Any of these ends
  // the connection.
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

// The pool serves authorization and session checks. conninfo opens the listener's own connection,
// which LISTEN needs as one fixed session.
Realtime::Realtime(pg::Pool& pool, std::string conninfo, std::string jwt_secret)
    : pool_(pool), conninfo_(std::move(conninfo)), secret_(std::move(jwt_secret)) {}

Realtime::~Realtime() { stop(); }

// After any exception the listener logs it, pauses one second and calls listen_loop again, which
// opens a fresh connection. This repeats until stop clears running_.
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

// Joining can take up to one poll timeout plus the current query, since listen_loop checks
// running_ only between passes.
void Realtime::stop() {
  running_ = false;
  if (listener_.joinable()) listener_.join();
}

// Runs on the calling thread for the socket's whole life. The apikey must verify as a JWT, with
// any role, before the upgrade; otherwise the client gets a JSON 401 and the socket is left as it
// is.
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
    // The Beast stream exists only for the handshake. After this block, frames are read and
    // written by hand on the native descriptor.
    beast::websocket::stream<boost::asio::ip::tcp::socket&> ws(sock);
    ws.accept(req, ec);
    if (ec) return;
  }
  s->fd = sock.native_handle();
  timeval tv{90, 0};  // the client sends a heartbeat every 25 seconds
  setsockopt(s->fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  // A send blocked for 10 seconds fails, and the writer then drops the socket.
  timeval stv{10, 0};
  setsockopt(s->fd, SOL_SOCKET, SO_SNDTIMEO, &stv, sizeof stv);
  s->writer = std::thread([w = s.get()] { w->write_loop(); });
  // Ensures the writer is stopped and joined even when the read loop exits by an exception.
  struct Finish {
    RtSocket* s;
    ~Finish() { s->finish(); }
  } finish_writer{s.get()};
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Expired entries are pruned whenever a socket connects, so the list grows only with live
    // sockets.
    sockets_.erase(std::remove_if(sockets_.begin(), sockets_.end(), [](auto& w) { return w.expired(); }), sockets_.end());
    sockets_.push_back(s);
  }
  std::string message;
  int message_op = 0;
  while (s->open) {
    // The longest head is 14 bytes: two fixed bytes, up to eight bytes of extended length and a
    // four-byte mask.
    char head[14];
    if (!s->read_exact(head, 2)) break;
    // The first two bytes tell how many head bytes follow.
    size_t need = ws::head_size(static_cast<unsigned char>(head[0]), static_cast<unsigned char>(head[1]));
    if (!s->read_exact(head + 2, need - 2)) break;
    ws::FrameHead f = *ws::decode_head(std::string_view(head, need));
    // frame_allowed is given the current message's opcode and its accumulated size, so it can
    // refuse oversized or out-of-sequence frames.
    if (!ws::frame_allowed(f, message_op, message.size())) {
      s->send_frame(8, std::string("\x03\xf1", 2));  // 1009: too big / 1002 cases end the socket alike
      break;
    }
    bool fin = f.fin;
    int op = f.op;
    uint64_t len = f.len;
    std::string data(len, '\0');
    if (len && !s->read_exact(data.data(), len)) break;
    // Client payloads are masked with the four-byte key, cycled over the data.
    for (size_t i = 0; i < len; ++i) data[i] = static_cast<char>(data[i] ^ f.mask[i % 4]);
    if (op == 8) {
      // The close reply echoes the status code, which is the first two bytes.
      s->send_frame(8, data.substr(0, 2));
      break;
    }
    // Control frames may arrive in the middle of a fragmented message; they leave message
    // untouched.
    if (op == 9) {
      s->send_frame(10, data);
      continue;
    }
    if (op == 10) continue;
    // A new data frame starts a new message and replaces any partial one.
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
  // Running finish first clears open, so the presence leaves below reach only other sockets.
  s->finish();
  std::vector<std::pair<std::string, json>> left;
  {
    std::lock_guard<std::mutex> lock(s->mu);
    // The metas are collected under the lock and the diffs sent after it is released, because
    // presence_diff takes mu_ and other sockets' mu.
    for (auto& [topic, ch] : s->channels)
      if (!ch.presence_meta.is_null()) left.emplace_back(topic, json{{ch.presence_key, {{"metas", {ch.presence_meta}}}}});
    s->channels.clear();
  }
  for (auto& [topic, leaves] : left) presence_diff(topic, json::object(), leaves);
}

// Copies strong references under mu_, so callers can lock sockets one by one without holding mu_.
// A socket that closes after the copy just discards its frames.
std::vector<std::shared_ptr<RtSocket>> Realtime::live_sockets() {
  std::vector<std::shared_ptr<RtSocket>> out;
  std::lock_guard<std::mutex> lock(mu_);
  for (auto& w : sockets_)
    if (auto s = w.lock(); s && s->open) out.push_back(std::move(s));
  return out;
}

// Goes to every live socket joined to the topic, each addressed with its own join_ref. It checks
// neither the presence flag nor privacy.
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
  // The flags are copied under the sender's lock and used after it is released, so fanout never
  // holds this mu while locking other sockets.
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
  // fanout writes both lengths as single bytes, so each must stay under 256.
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
  // Layout: a 4 byte, the topic length, the event length, a 0 byte, the encoding byte, then topic,
  // event and payload. For example, topic "realtime:a", event "x" and payload "{}" give bytes 4,
  // 10, 1, 0, 1 followed by "realtime:ax{}". The frame is built once and shared by every receiver.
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
      // A receiver's privacy must equal the broadcast's, so private and public broadcasts never
      // cross.
      if (it == other->channels.end() || it->second.is_private != is_private) continue;
    }
    other->send_frame(2, frame);
  }
}

// service_role always passes. Other roles run in a transaction: set_config with true keeps the
// role and claims local to it, then halvane_realtime.authorize decides, with null counting as
// false. Any error is logged and treated as a denial.
bool Realtime::authorize(const std::string& role, const json& claims, const std::string& topic, bool write) {
  if (role == "service_role") return true;
  try {
    return pg::transaction(pool_, [&](pg::Connection& c) {
      // A missing or non-string sub is passed as an empty string.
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

// Accepts either a JSON body {"messages":[...]} at the root, or /<topic>/events/<event> with a raw
// body. Every message is validated and authorized before any is sent, so a rejected request sends
// nothing. Topics get the "realtime:" prefix before fanout, and success is an empty 202.
Response Realtime::http_broadcast(const Request& req, const std::string& rest) {
  auto fail = [](int status, const std::string& message) { return Response::json(status, {{"error", message}, {"message", message}}); };
  std::string key = req.header("apikey");
  std::string authz = req.header("authorization");
  // The "bearer " prefix is matched without regard to case. Without it the apikey header serves as
  // the token.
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
      // A message is private only when "private" is exactly JSON true. Its payload defaults to {}
      // and is re-serialized, with encoding 1.
      msgs.push_back({m["topic"], m["event"], m.value("payload", json::object()).dump(), 1, m.value("private", json(false)) == json(true)});
    }
  } else {
    // rfind takes the last "/events/", so a topic may itself contain one. For example,
    // "/room/events/ping" gives e = 5, topic "room" and event "ping".
    size_t e = rest.rfind("/events/");
    if (rest[0] != '/' || e == std::string::npos || e == 0) return fail(404, "Not found");
    bool is_private = false;
    for (const auto& [k, val] : parse_query_string(req.query))
      if (k == "private") is_private = val == "true";
    // An octet-stream body is passed through verbatim with encoding 0. Any other body must parse
    // as JSON.
    bool binary = to_lower(req.header("content-type")).rfind("application/octet-stream", 0) == 0;
    json payload = binary ? json() : parse_json(req.body);
    if (!binary && payload.is_discarded()) return fail(400, "payload must be JSON");
    msgs.push_back({rest.substr(1, e - 1), rest.substr(e + 8), binary ? req.body : payload.dump(), binary ? 0 : 1, is_private});
  }
  if (msgs.size() > 100) return fail(400, "at most 100 messages per request");
  for (const Msg& m : msgs) {
    // The 9 added is the length of the "realtime:" prefix, so the full topic is held to the
    // 255-byte limit that fanout needs.
    if (m.topic.empty() || m.topic.size() + 9 > 255 || m.event.size() > 255) return fail(400, "topic or event too long");
    if (m.is_private && !authorize(role, v.claims, m.topic, true))
      return fail(403, "You do not have permission to write to this channel");
  }
  for (const Msg& m : msgs) fanout(nullptr, "realtime:" + m.topic, m.is_private, m.event, m.encoding, m.payload);
  Response r;
  r.status = 202;
  return r;
}

// A decoded binary user broadcast takes the same path as a JSON one. An empty ref becomes JSON
// null.
void Realtime::handle_binary(const std::shared_ptr<RtSocket>& s, const std::string& d) {
  auto b = ws::decode_user_broadcast(d);
  if (!b) {
    s->send(nullptr, nullptr, "phoenix", "phx_error", {{"reason", "malformed message"}});
    return;
  }
  json ref = b->ref.empty() ? json(nullptr) : json(b->ref);
  broadcast(s, b->topic, b->event, b->encoding, b->payload, ref);
}

// A message must be a five-element array with a string topic and event. A payload that is not an
// object is treated as {}.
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
  // The join is checked in order: token, session, role, privacy authorization, then bindings. The
  // channel is stored only if all pass, and a rejoin of the same topic replaces the earlier
  // Channel.
  if (event == "phx_join") {
    if (topic.rfind("realtime:", 0) != 0) return error("unknown topic");
    // A token in the payload wins over the socket's apikey.
    std::string token = payload.value("access_token", json()).is_string() ? payload["access_token"].get<std::string>() : s->key;
    auto v = jwt::verify(token, secret_, now_seconds());
    if (!v.error.empty()) return error(v.expired ? "Token has expired" : "Invalid token");
    if (!session_live(v.claims)) return error(kSessionEnded);
    Channel ch;
    ch.join_ref = join_ref.is_string() ? join_ref.get<std::string>() : "";
    ch.claims = v.claims;
    ch.claims_text = ch.claims.dump();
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
      // substr(9) drops the "realtime:" prefix, so authorize sees the bare topic name.
      std::string sub_topic = topic.substr(9);
      // Read permission is required to join. The write result is only stored and never rejects the
      // join.
      if (!authorize(ch.role, ch.claims, sub_topic, false))
        return error("Unauthorized: You do not have permissions to read from this Channel topic: " + sub_topic);
      ch.can_write = authorize(ch.role, ch.claims, sub_topic, true);
    }
    for (const json& c : changes) {
      if (!c.is_object()) return error("invalid postgres_changes binding");
      Binding b;
      // A non-string event or schema becomes "", which is then rejected as an invalid event or
      // schema. A missing or non-string table becomes the "*" wildcard.
      b.event = c.value("event", json("*")).is_string() ? c.value("event", "*") : "";
      b.schema = c.value("schema", json("public")).is_string() ? c.value("schema", "public") : "";
      b.table = c.contains("table") && c["table"].is_string() ? c["table"].get<std::string>() : "*";
      if (b.event != "*" && b.event != "INSERT" && b.event != "UPDATE" && b.event != "DELETE")
        return error("invalid event " + b.event);
      if (b.schema.empty()) return error("invalid schema");
      // A null filter is treated like a missing one.
      if (c.contains("filter") && !c["filter"].is_null()) {
        if (!c["filter"].is_string() || !(b.filter = parse_filter(c["filter"].get<std::string>())))
          return error("invalid filter");
      }
      // Ids taken here stay used even if a later binding fails and the channel is never stored.
      b.id = next_binding_++;
      b.echo = c;
      b.echo["id"] = b.id;
      echoed.push_back(b.echo);
      ch.bindings.push_back(std::move(b));
    }
    // Read before ch is moved into the map.
    bool presence = ch.presence;
    {
      std::lock_guard<std::mutex> lock(s->mu);
      s->channels[topic] = std::move(ch);
    }
    reply("ok", {{"postgres_changes", echoed}});
    if (presence) {
      // The state gathers the tracked metas of every socket's channel on this topic. The new
      // channel has none yet.
      json state = json::object();
      for (auto& o : live_sockets()) {
        std::lock_guard<std::mutex> lock(o->mu);
        auto it = o->channels.find(topic);
        if (it != o->channels.end() && !it->second.presence_meta.is_null())
          state[it->second.presence_key]["metas"].push_back(it->second.presence_meta);
      }
      s->send(join_ref, nullptr, topic, "presence_state", state);
    }
    // The subscription notice is sent only when at least one row binding was given.
    if (!echoed.empty())
      s->send(join_ref, nullptr, topic, "system",
              {{"status", "ok"}, {"message", "Subscribed to PostgreSQL"}, {"extension", "postgres_changes"},
               {"channel", topic.substr(9)}});
    return;
  }

  // A pushed token is checked (signature, expiry, live session) before the channel is locked.
  jwt::Verified pushed;
  bool pushed_ok = false;
  // Verification, including session_live's database query, happens before s->mu is taken.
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
  // The channel is removed before the leave diff, so the leaving socket does not receive its own
  // leave.
  if (event == "phx_leave") {
    json meta = it->second.presence_meta;
    std::string key = it->second.presence_key;
    s->channels.erase(it);
    lock.unlock();
    reply("ok", json::object());
    if (!meta.is_null()) presence_diff(topic, json::object(), {{key, {{"metas", {meta}}}}});
    return;
  }
  // track replaces any earlier meta, so one diff carries both the leave of the old meta and the
  // join of the new one. Each track gets a fresh phx_ref. untrack sets the meta to null, and an
  // untrack with nothing tracked sends no diff.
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
  // The lock is released first because broadcast locks s->mu again.
  if (event == "broadcast") {
    lock.unlock();
    std::string name = payload.value("event", json("")).is_string() ? payload.value("event", "") : "";
    return broadcast(s, topic, name, 1, payload.value("payload", json::object()).dump(), ref);
  }
  // A valid token replaces the claims of this topic's channel only, and nothing is sent back.
  // Otherwise the channel is removed and closed with a system error and phx_close. A token that
  // verified but failed the role or session check is reported with kSessionEnded.
  if (event == "access_token") {
    if (pushed_ok) {
      it->second.claims = pushed.claims;
      it->second.claims_text = pushed.claims.dump();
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

namespace {

// A copy of one channel's subscription, so deliver can match changes without socket locks. The
// shared_ptr keeps the socket alive while the snapshot exists.
struct Sub {
  std::shared_ptr<RtSocket> socket;
  std::string topic, join_ref;
  std::vector<Binding> bindings;
};

// The subscribers of one (role, claims): the database checks each change once for all of them.
struct Viewer {
  // claims is the claims_text. Channels whose role and claims text are identical share one viewer.
  std::string role, claims;
  // Indexes into Snapshot::subs.
  std::vector<size_t> subs;
};

// At most this many changes are taken per pass. A full batch makes the loop take again at once.
constexpr int kTakeLimit = 500;

}  // namespace

// viewers[i] and request[i] describe the same viewer, and the indexes in take_changes' viewers
// column point into both.
struct Realtime::Snapshot {
  std::vector<Sub> subs;
  std::vector<Viewer> viewers;
  json request = json::array();  // the viewers as halvane_realtime.take_changes reads them
};

// The channels with row bindings, grouped by who they act as. A channel whose token expired gets no rows
// until the client pushes a valid one.
Realtime::Snapshot Realtime::subscribers() {
  Snapshot snap;
  std::map<std::string, size_t> by_identity;
  std::vector<std::set<std::string>> kinds;
  int64_t now = now_seconds();
  std::lock_guard<std::mutex> lock(mu_);
  for (auto& w : sockets_) {
    auto s = w.lock();
    if (!s || !s->open) continue;
    std::lock_guard<std::mutex> l2(s->mu);
    for (auto& [topic, ch] : s->channels) {
      if (ch.bindings.empty()) continue;
      auto exp = ch.claims.find("exp");
      if (exp != ch.claims.end() && exp->is_number() && exp->get<double>() <= static_cast<double>(now)) continue;
      const std::string& claims = ch.claims_text;
      // The key is role, a newline, then the claims text, for example "authenticated\n{...}".
      auto [at, fresh] = by_identity.emplace(ch.role + '\n' + claims, snap.viewers.size());
      if (fresh) {
        snap.viewers.push_back({ch.role, claims, {}});
        kinds.emplace_back();
        auto text_claim = [&](const char* name) {
          auto it = ch.claims.find(name);
          return it != ch.claims.end() && it->is_string() ? it->get<std::string>() : std::string();
        };
        snap.request.push_back({{"role", ch.role}, {"claims", claims}, {"sub", text_claim("sub")},
                                {"session", text_claim("session_id")}});
      }
      snap.viewers[at->second].subs.push_back(snap.subs.size());
      // The fields are joined with the \x1f unit separator.
      for (const Binding& b : ch.bindings) kinds[at->second].insert(b.event + '\x1f' + b.schema + '\x1f' + b.table);
      snap.subs.push_back({s, topic, ch.join_ref, ch.bindings});
    }
  }
  for (size_t v = 0; v < kinds.size(); ++v) snap.request[v]["on"] = kinds[v];
  return snap;
}

// Uses its own connection, not a pooled one, because LISTEN belongs to one session. Each pass
// sweeps sessions at most every five seconds, snapshots the subscribers and takes changes. With no
// viewers it deletes the 500 oldest changes so the table does not grow.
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
    Snapshot snap = subscribers();
    int taken;
    if (snap.viewers.empty()) {
      taken = c.query("delete from halvane_realtime.changes where id in "
                      "(select id from halvane_realtime.changes order by id limit " + std::to_string(kTakeLimit) + ")")
                  .affected();
    } else {
      // One round trip takes the changes and says which viewers may see each.
      auto outcomes = c.pipeline({{{"select set_config('statement_timeout', '5000', true)", {}},
                                   {"select change_id, schema_name, table_name, op, commit_time, new_row, old_row, "
                                    "array_to_json(viewers)::text from halvane_realtime.take_changes($1, $2::jsonb)",
                                    {std::to_string(kTakeLimit), snap.request.dump()}}}});
      // Any error ends this loop. The thread started in start then logs it and reconnects.
      for (auto& o : outcomes)
        if (o.error) throw *o.error;
      // The second statement's result holds the changes.
      taken = deliver(snap, *outcomes[1].result);
    }
    // A full batch means more changes may be waiting, so the loop skips the wait.
    if (taken >= kTakeLimit) continue;
    // A notification that arrived while the query ran is already in libpq's queue, not on the socket:
    // look there first, or the change would wait for the poll timeout.
    if (!PQconsumeInput(c.raw())) throw std::runtime_error(PQerrorMessage(c.raw()));
    bool woken = false;
    while (PGnotify* n = PQnotifies(c.raw())) {
      PQfreemem(n);
      woken = true;
    }
    if (woken) continue;
    // Waits at most one second. A timeout just starts the next pass, so changes are still taken
    // without a notification.
    pollfd p{PQsocket(c.raw()), POLLIN, 0};
    ::poll(&p, 1, 1000);
    if (!PQconsumeInput(c.raw())) throw std::runtime_error(PQerrorMessage(c.raw()));
    while (PGnotify* n = PQnotifies(c.raw())) PQfreemem(n);
  }
}

// Each change goes to the channels whose bindings (and filters) match it, with the row as the channel's user
// may see it. Returns how many changes were taken.
int Realtime::deliver(const Snapshot& snap, const pg::Result& r) {
  auto table_matches = [](const Binding& b, const std::string& type, const std::string& schema, const std::string& table) {
    return (b.event == "*" || b.event == type) && (b.schema == "*" || b.schema == schema) && (b.table == "*" || b.table == table);
  };
  std::vector<size_t> ended;  // subscriptions whose session ended: their channels are closed
  std::set<std::string> changes;
  // Each socket's frames, encoded and joined in order, go out together once every change is seen.
  std::vector<std::pair<RtSocket*, std::string>> out;
  std::map<RtSocket*, size_t> out_of;
  for (int row = 0; row < r.rows(); ++row) {
    json viewers = json::parse(r.get(row, 7));
    if (r.null(row, 0)) {
      for (const json& v : viewers)
        for (size_t si : snap.viewers.at(v.get<size_t>()).subs) ended.push_back(si);
      continue;
    }
    changes.insert(r.get(row, 0));
    // A change that no viewer may see is still counted as taken.
    if (viewers.empty()) continue;
    std::string type = r.get(row, 3), schema = r.get(row, 1), table = r.get(row, 2);
    json rec = json::parse(r.get(row, 5)), old = json::parse(r.get(row, 6));
    // The frame's data is encoded once per change and role; each subscriber's frame adds its channel and bindings.
    std::string data_text;
    for (const json& v : viewers)
      for (size_t si : snap.viewers.at(v.get<size_t>()).subs) {
        const Sub& sb = snap.subs[si];
        json ids = json::array();
        for (const Binding& b : sb.bindings) {
          if (!table_matches(b, type, schema, table)) continue;
          // Filters are matched against the old row for DELETE and against the new row otherwise.
          if (b.filter && !filter_matches(*b.filter, type == "DELETE" ? old : rec)) continue;
          ids.push_back(b.id);
        }
        if (ids.empty()) continue;
        if (data_text.empty()) {
          json data = {{"schema", schema}, {"table", table}, {"commit_timestamp", r.get(row, 4)}, {"type", type},
                       {"columns", json::array()}, {"errors", nullptr}};
          if (type != "DELETE") data["record"] = rec;
          if (type != "INSERT") data["old_record"] = old;
          data_text = dump_json(data);
        }
        // out_of gives each socket one buffer, so its frames from several channels and changes
        // stay in change order.
        auto [at, fresh] = out_of.emplace(sb.socket.get(), out.size());
        if (fresh) out.emplace_back(sb.socket.get(), std::string());
        out[at->second].second += ws::encode_frame(1, "[" + dump_json(sb.join_ref) + ",null," + dump_json(sb.topic) +
                                                          ",\"postgres_changes\",{\"data\":" + data_text +
                                                          ",\"ids\":" + ids.dump() + "}]");
      }
  }
  // Frames go out before the ended subscriptions are closed.
  send_all(out);
  for (size_t si : ended) {
    const Sub& sb = snap.subs[si];
    {
      std::lock_guard<std::mutex> lock(sb.socket->mu);
      auto it = sb.socket->channels.find(sb.topic);
      // Skipped if the channel was left, or was rejoined, after the snapshot was taken.
      if (it == sb.socket->channels.end() || it->second.join_ref != sb.join_ref) continue;
      sb.socket->channels.erase(it);
    }
    sb.socket->send(sb.join_ref, nullptr, sb.topic, "system",
                    {{"status", "error"}, {"extension", "system"}, {"message", kSessionEnded}});
    sb.socket->send(sb.join_ref, nullptr, sb.topic, "phx_close", json::object());
  }
  return static_cast<int>(changes.size());
}

// Several sockets' frames go out in one system call where the kernel offers it; a socket whose queue is not
// empty, or with part of its frames left over, gets them through its queue.
void Realtime::send_all(std::vector<std::pair<RtSocket*, std::string>>& out) {
  std::vector<SendRing::Op> ops;
  std::vector<size_t> direct;
  if (out.size() > 1) {
    if (!ring_) ring_ = std::make_unique<SendRing>();
    if (ring_->ok())
      for (size_t i = 0; i < out.size(); ++i)
        if (out[i].first->reserve()) {
          ops.push_back({out[i].first->fd, out[i].second.data(), out[i].second.size()});
          direct.push_back(i);
        }
  }
  if (!ops.empty()) {
    if (!ring_->send(ops)) std::cerr << "[realtime] send ring failed: sending socket by socket\n";
    // release runs for every reserved socket whatever the ring reported, so no reservation stays
    // open; finish waits on that.
    for (size_t k = 0; k < ops.size(); ++k) {
      auto& [socket, frames] = out[direct[k]];
      socket->release(std::move(frames), ops[k].result);
      // A null socket marks the entry as handled, so the final loop skips it.
      socket = nullptr;
    }
  }
  // Everything else goes through send_encoded, which still tries a direct non-blocking send first.
  for (auto& [socket, frames] : out)
    if (socket) socket->send_encoded(std::move(frames));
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
      // Skipped if the channel was left or rejoined after the list was built.
      if (it == j.socket->channels.end() || it->second.join_ref != j.join_ref) continue;
      meta = it->second.presence_meta;
      key = it->second.presence_key;
      j.socket->channels.erase(it);
    }
    j.socket->send(j.join_ref, nullptr, j.topic, "system", {{"status", "error"}, {"extension", "system"}, {"message", kSessionEnded}});
    j.socket->send(j.join_ref, nullptr, j.topic, "phx_close", json::object());
    // Unlike deliver's closing of ended subscriptions, this path also tells the topic's other
    // sockets that the presence left.
    if (!meta.is_null()) presence_diff(j.topic, json::object(), {{key, {{"metas", {meta}}}}});
  }
}

// Claims that are not an object, or whose role is not authenticated, always count as live.
// Otherwise a row in auth.sessions must match session_id. Each call leases a pooled connection,
// and database errors propagate to the caller.
bool Realtime::session_live(const json& claims) {
  if (!claims.is_object() || claims.value("role", json("")) != json("authenticated")) return true;
  std::string session = claims.contains("session_id") && claims["session_id"].is_string() ? claims["session_id"].get<std::string>() : "";
  pg::Lease c = pool_.acquire();
  return c->query("select exists (select 1 from auth.sessions where id::text = $1)", {session}).get(0, 0) == "t";
}

}  // namespace halvane
