// Realtime benchmark: insert→event latency through the local Backend's realtime (1, 10, 100 subscribers on
// one channel filter) next to a bare PostgreSQL NOTIFY round trip on the same database, then a soak of
// 100 subscribers × 1,000 inserts counting lost and duplicated events.
// usage: bench URL ANON_KEY CONNINFO
#include <libpq-fe.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ws = beast::websocket;
using tcp = asio::ip::tcp;
using nlohmann::json;

// Returns wall-clock milliseconds. insert stamps sent_at and the reader stamps arrival with this
// same clock in this one process, so latency is the difference of two readings.
static double now_ms() {
  return std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Any connection failure ends the program, so callers only ever get a working connection.
static PGconn* connect_pg(const std::string& conninfo) {
  PGconn* c = PQconnectdb(conninfo.c_str());
  if (PQstatus(c) != CONNECTION_OK) {
    std::fprintf(stderr, "connect: %s\n", PQerrorMessage(c));
    std::exit(1);
  }
  return c;
}

// Both command and row results count as success. Any other status prints the statement and exits.
static void exec(PGconn* c, const std::string& sql) {
  PGresult* r = PQexec(c, sql.c_str());
  if (PQresultStatus(r) != PGRES_COMMAND_OK && PQresultStatus(r) != PGRES_TUPLES_OK) {
    std::fprintf(stderr, "%s: %s\n", sql.c_str(), PQerrorMessage(c));
    std::exit(1);
  }
  PQclear(r);
}

// sent_at is the send time as text with three decimals of milliseconds, and the reader subtracts
// it from its arrival time. seq -1 marks the warm-up row.
static void insert(PGconn* c, int topic, int seq) {
  std::string t = std::to_string(topic), s = std::to_string(seq);
  char sent[64];
  std::snprintf(sent, sizeof sent, "%.3f", now_ms());
  const char* values[3] = {t.c_str(), s.c_str(), sent};
  PGresult* r = PQexecParams(c, "insert into public.bench_events (topic, seq, sent_at) values ($1, $2, $3)", 3, nullptr,
                             values, nullptr, nullptr, 0);
  if (PQresultStatus(r) != PGRES_COMMAND_OK) {
    std::fprintf(stderr, "insert: %s\n", PQerrorMessage(c));
    std::exit(1);
  }
  PQclear(r);
}

// One websocket client with its own io_context and reader thread. The reader fills seen and
// latencies under mu, while received is atomic so wait_for can poll it without the lock.
struct Subscriber {
  asio::io_context io;
  ws::stream<tcp::socket> s{io};
  std::thread reader;
  std::mutex mu;
  std::map<int, int> seen;         // seq → deliveries
  std::vector<double> latencies;   // ms
  std::atomic<int> received{0};

  void open(const std::string& host, const std::string& port, const std::string& key, int topic) {
    tcp::resolver res(io);
    asio::connect(s.next_layer(), res.resolve(host, port));
    // The anon key is sent both in the URL and as the join's access_token.
    s.handshake(host + ":" + port, "/realtime/v1/websocket?apikey=" + key + "&vsn=2.0.0");
    // Joins for INSERTs on public.bench_events filtered to one topic, so each phase's subscribers
    // see only that phase's rows.
    json join = json::array({"1", "1", "realtime:bench", "phx_join",
                             {{"config", {{"postgres_changes", json::array({{{"event", "INSERT"}, {"schema", "public"},
                                                                             {"table", "bench_events"},
                                                                             {"filter", "topic=eq." + std::to_string(topic)}}})}}},
                              {"access_token", key}}});
    s.text(true);
    s.write(asio::buffer(join.dump()));
    beast::flat_buffer buf;
    // Reads synchronously on the calling thread. Messages before phx_reply are dropped, and a
    // reply whose status is not ok ends the program.
    while (true) {  // until the join reply
      s.read(buf);
      json m = json::parse(beast::buffers_to_string(buf.data()));
      buf.consume(buf.size());
      if (m[3] == "phx_reply") {
        if (m[4]["status"] != "ok") {
          std::fprintf(stderr, "join refused: %s\n", m.dump().c_str());
          std::exit(1);
        }
        break;
      }
    }
    // The reader starts only after the join, so it never competes with the reads above.
    reader = std::thread([this] {
      beast::flat_buffer buf;
      beast::error_code ec;
      while (true) {
        s.read(buf, ec);
        // Any read error, including the one close() forces, ends the thread.
        if (ec) return;
        double at = now_ms();
        // A non-throwing parse returns a discarded value for bad text, which the shape check below
        // skips.
        json m = json::parse(beast::buffers_to_string(buf.data()), nullptr, false);
        buf.consume(buf.size());
        if (!m.is_array() || m.size() != 5 || m[3] != "postgres_changes") continue;
        const json& rec = m[4]["data"]["record"];
        std::lock_guard<std::mutex> lock(mu);
        // Counting per seq lets the soak tell a lost event (no entry) from a duplicate (count
        // above 1).
        seen[rec["seq"].get<int>()]++;
        latencies.push_back(at - rec["sent_at"].get<double>());
        received++;
      }
    });
  }
  void close() {
    beast::error_code ec;
    ::shutdown(s.next_layer().native_handle(), SHUT_RDWR);
    if (reader.joinable()) reader.join();
    s.next_layer().close(ec);
  }
  void heartbeat() {  // from the main thread between phases only (the reader never writes)
    s.write(asio::buffer(json::array({nullptr, "hb", "phoenix", "heartbeat", json::object()}).dump()));
  }
};

static double pct(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  // Nearest rank with rounding on a sorted copy. Example: for 200 values, p 0.99 gives index 197
  // (from 197.01) and p 0.5 gives index 100.
  return v[std::min(v.size() - 1, static_cast<size_t>(p * (v.size() - 1) + 0.5))];
}

// Polls every 100 µs until every subscriber has at least `each` events, or returns false once the
// timeout passes.
static bool wait_for(const std::vector<std::unique_ptr<Subscriber>>& subs, int each, double timeout_ms) {
  double start = now_ms();
  while (now_ms() - start < timeout_ms) {
    bool all = true;
    for (auto& s : subs) all = all && s->received >= each;
    if (all) return true;
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  return false;
}

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s URL ANON_KEY CONNINFO\n", argv[0]);
    return 2;
  }
  std::string url = argv[1], key = argv[2], conninfo = argv[3];
  // The URL needs an explicit port: host runs from after :// to the last colon, and port follows
  // it.
  std::string hostport = url.substr(url.find("://") + 3);
  std::string host = hostport.substr(0, hostport.rfind(':')), port = hostport.substr(hostport.rfind(':') + 1);
  const int rounds = 200;

  // Bare NOTIFY round trip: one session listens, another notifies.
  PGconn* listener = connect_pg(conninfo);
  PGconn* writer = connect_pg(conninfo);
  exec(listener, "listen bench_rtt");
  std::vector<double> notify;
  // 500 round trips. The writer notifies, and the listener consumes input, waiting on its socket
  // up to 1 s between tries, until a notification arrives.
  for (int i = 0; i < 500; ++i) {
    double t0 = now_ms();
    exec(writer, "notify bench_rtt");
    while (true) {
      PQconsumeInput(listener);
      if (PGnotify* n = PQnotifies(listener)) {
        PQfreemem(n);
        break;
      }
      pollfd p{PQsocket(listener), POLLIN, 0};
      ::poll(&p, 1, 1000);
    }
    notify.push_back(now_ms() - t0);
  }
  double notify_p50 = pct(notify, 0.5), notify_p99 = pct(notify, 0.99);
  // The ratio columns divide each realtime percentile by the NOTIFY percentile of the same rank.
  std::printf("%-34s %10s %10s %14s %14s\n", "path", "p50 ms", "p99 ms", "p50 / NOTIFY", "p99 / NOTIFY");
  std::printf("%-34s %10.3f %10.3f %14s %14s\n", "PostgreSQL NOTIFY round trip", notify_p50, notify_p99, "1.0", "1.0");

  int topic = 1;
  for (int n : {1, 10, 100}) {
    // Each phase uses a new topic (2, 3, 4), so no row from an earlier phase matches its filter.
    ++topic;
    std::vector<std::unique_ptr<Subscriber>> subs;
    for (int i = 0; i < n; ++i) {
      subs.push_back(std::make_unique<Subscriber>());
      subs.back()->open(host, port, key, topic);
    }
    // The warm-up event is the first each subscriber receives. That is why round i waits for i + 2
    // events and why the first latency is skipped below.
    insert(writer, topic, -1);  // warm-up
    wait_for(subs, 1, 5000);
    for (int i = 0; i < rounds; ++i) {
      insert(writer, topic, i);
      // A timed-out round ends the phase early, so the percentiles cover only the rounds reached.
      if (!wait_for(subs, i + 2, 10000)) {
        std::fprintf(stderr, "round %d: not every subscriber got the event\n", i);
        break;
      }
    }
    std::vector<double> all;
    for (auto& s : subs) {
      std::lock_guard<std::mutex> lock(s->mu);
      all.insert(all.end(), s->latencies.begin() + 1, s->latencies.end());
    }
    char label[64];
    std::snprintf(label, sizeof label, "insert -> event, %d subscriber%s", n, n == 1 ? "" : "s");
    double p50 = pct(all, 0.5), p99 = pct(all, 0.99);
    std::printf("%-34s %10.3f %10.3f %14.1f %14.1f\n", label, p50, p99, p50 / notify_p50, p99 / notify_p99);
    std::fflush(stdout);
    for (auto& s : subs) s->close();
  }

  // Soak: 100 subscribers, 1,000 inserts from 4 concurrent writers.
  ++topic;
  const int clients = 100, inserts = 1000, writers = 4;
  std::vector<std::unique_ptr<Subscriber>> subs;
  for (int i = 0; i < clients; ++i) {
    subs.push_back(std::make_unique<Subscriber>());
    subs.back()->open(host, port, key, topic);
  }
  double t0 = now_ms();
  std::vector<std::thread> ws_threads;
  for (int w = 0; w < writers; ++w)
    ws_threads.emplace_back([&, w] {
      PGconn* c = connect_pg(conninfo);
      // Writer w inserts seq w, w+4, w+8 and so on, so the four writers cover 0–999 once in all,
      // each on its own connection.
      for (int i = w; i < inserts; i += writers) insert(c, topic, i);
      PQfinish(c);
    });
  for (auto& t : ws_threads) t.join();
  // elapsed runs from just before the writers start until every subscriber has 1000 events or 60 s
  // pass.
  bool complete = wait_for(subs, inserts, 60000);
  double elapsed = now_ms() - t0;
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // let duplicates, if any, arrive
  long lost = 0, duplicated = 0, delivered = 0;
  for (auto& s : subs) {
    std::lock_guard<std::mutex> lock(s->mu);
    // Only seq 0–999 are checked. A missing seq counts as lost for that subscriber, and each
    // delivery past the first counts as a duplicate: seq 5 seen 3 times adds 2.
    for (int i = 0; i < inserts; ++i) {
      auto it = s->seen.find(i);
      if (it == s->seen.end()) ++lost;
      else duplicated += it->second - 1;
    }
    delivered += s->received;
  }
  // Throughput is total deliveries across all subscribers divided by elapsed seconds.
  std::printf("soak: %d clients x %d inserts: %ld events delivered in %.0f ms (%.0f events/s), lost %ld, duplicated %ld%s\n",
              clients, inserts, delivered, elapsed, delivered / (elapsed / 1000), lost, duplicated,
              complete ? "" : " (timed out)");
  for (auto& s : subs) s->close();
  PQfinish(listener);
  PQfinish(writer);
  // Exit status 1 flags any lost or duplicated event.
  return lost || duplicated ? 1 : 0;
}
