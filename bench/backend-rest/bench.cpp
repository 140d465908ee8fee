// Side-by-side throughput of the same statements through the local Backend (HTTP, keep-alive) and
// through libpq directly, from N concurrent clients each.
#include <libpq-fe.h>

#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace beast = boost::beast;
namespace http = beast::http;
using tcp = boost::asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// `rate` is completed calls per second summed over all clients. `p50` and `p99` are per-call
// latencies in milliseconds. A skipped side keeps the all-zero defaults.
struct Stats {
  double rate = 0, p50 = 0, p99 = 0;
  long errors = 0;
};

// Runs `clients` threads; each builds its own worker (connection) and calls it until `seconds` pass.
Stats run(int clients, double seconds, const std::function<std::function<bool(std::mt19937&)>(int)>& make) {
  // Each client thread fills only its own vector, so pushes need no locking. The vectors are
  // merged after every thread has joined.
  std::vector<std::vector<double>> lat(clients);
  std::atomic<long> errors{0};
  std::vector<std::thread> threads;
  auto start = Clock::now();
  // A single deadline is shared by all threads. The cast turns the fractional seconds into the
  // clock's own tick type.
  auto end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  for (int i = 0; i < clients; ++i)
    threads.emplace_back([&, i] {
      // The worker, and therefore its connection, is built inside the thread. `start` is taken
      // before this, so connection setup counts in `elapsed`.
      auto work = make(i);
      // The seed is derived from the client index, so each client draws its own repeatable id and
      // score sequence from run to run.
      std::mt19937 rng(static_cast<unsigned>(i * 7919 + 1));
      while (Clock::now() < end) {
        auto t0 = Clock::now();
        // A failed call still records its latency and counts toward `rate`.
        if (!work(rng)) ++errors;
        lat[i].push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      }
    });
  for (auto& t : threads) t.join();
  double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  std::vector<double> all;
  for (auto& l : lat) all.insert(all.end(), l.begin(), l.end());
  std::sort(all.begin(), all.end());
  Stats s;
  // Example: 40000 calls over 10.0 s of elapsed time give a rate of 4000 per second.
  s.rate = all.size() / elapsed;
  if (!all.empty()) {
    // The median is taken at index size/2 of the sorted samples, e.g. index 50 of 100.
    s.p50 = all[all.size() / 2];
    // Example: with 250 samples the index is 247. With 1 sample it is 0. The `min` keeps the index
    // in range. With no samples, both percentiles stay 0.
    s.p99 = all[std::min(all.size() - 1, all.size() * 99 / 100)];
  }
  s.errors = errors;
  return s;
}

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: bench URL ANON_KEY CONNINFO SECONDS [CLIENTS...]\n");
    return 2;
  }
  std::string url = argv[1], key = argv[2], conninfo = argv[3];
  double seconds = std::stod(argv[4]);
  std::vector<int> client_counts;
  for (int i = 5; i < argc; ++i) client_counts.push_back(std::stoi(argv[i]));
  // With no client counts given, each operation runs once with 1 client and once with 8.
  if (client_counts.empty()) client_counts = {1, 8};
  std::string hostport = url.substr(url.find("://") + 3);
  std::string host = hostport.substr(0, hostport.rfind(':')), port = hostport.substr(hostport.rfind(':') + 1);

  PGconn* setup = PQconnectdb(conninfo.c_str());
  if (PQstatus(setup) != CONNECTION_OK) {
    std::fprintf(stderr, "libpq: %s\n", PQerrorMessage(setup));
    return 1;
  }
  // Adds 1000 rows named "item 1" to "item 1000" before timing starts. The result is cleared
  // without being checked.
  PQclear(PQexec(setup, "insert into bench_items (name, score) select 'item ' || g, g from generate_series(1, 1000) g"));
  PQfinish(setup);

  // Each HTTP client is its own caller, as each libpq client is its own session: the server lets one caller
  // (here: one anonymous address) have only a few requests in flight, so client i connects from 127.0.0.(2+i).
  // SHARED_CALLER=1 sends every client from one address to show that cap instead.
  bool shared_caller = std::getenv("SHARED_CALLER") && std::string(std::getenv("SHARED_CALLER")) == "1";
  // `http_worker(insert)` returns the per-client factory that `run` expects. Each client opens one
  // TCP connection and sends every request over it with keep-alive.
  auto http_worker = [&](bool insert) {
    return [&, insert](int i) -> std::function<bool(std::mt19937&)> {
      auto io = std::make_shared<boost::asio::io_context>();
      auto sock = std::make_shared<tcp::socket>(*io);
      // Only the first resolved endpoint is used.
      auto target = *tcp::resolver(*io).resolve(host, port).begin();
      sock->open(target.endpoint().protocol());
      if (!shared_caller && target.endpoint().address().is_v4() && target.endpoint().address().to_string() == "127.0.0.1")
        sock->bind(tcp::endpoint(boost::asio::ip::make_address_v4(0x7f000002u + static_cast<unsigned>(i % 250)), 0));
      sock->connect(target.endpoint());
      // Turns off Nagle's algorithm so each small request goes out at once instead of waiting to
      // be coalesced.
      sock->set_option(tcp::no_delay(true));
      // The buffer is kept across calls because a read may take in bytes beyond the current
      // response.
      auto buf = std::make_shared<beast::flat_buffer>();
      // The shared pointers are copied into the worker, which keeps the io_context, socket and
      // buffer alive as long as the worker exists. `key` is a local of `main` and outlives every
      // thread.
      return [=, &key](std::mt19937& rng) {
        http::request<http::string_body> req;
        req.version(11);
        req.set(http::field::host, hostport);
        req.set("apikey", key);
        req.set(http::field::authorization, "Bearer " + key);
        if (insert) {
          req.method(http::verb::post);
          req.target("/rest/v1/bench_items");
          req.set(http::field::content_type, "application/json");
          req.set("Prefer", "return=minimal");
          req.body() = R"({"name":"bench","score":)" + std::to_string(rng() % 1000) + "}";
        } else {
          req.method(http::verb::get);
          // The id is drawn from 1 to 1000, the same range as the selects on the libpq side.
          req.target("/rest/v1/bench_items?select=id,name,score&id=eq." + std::to_string(1 + rng() % 1000));
        }
        req.keep_alive(true);
        // Sets Content-Length from the body, which is empty for the GET.
        req.prepare_payload();
        http::write(*sock, req);
        http::response<http::string_body> res;
        http::read(*sock, *buf, res);
        // Only 1xx and 2xx statuses count as success.
        return res.result_int() < 300;
      };
    };
  };
  auto pq_worker = [&](bool insert) {
    return [&, insert](int) -> std::function<bool(std::mt19937&)> {
      // The connection is closed by PQfinish when the last copy of the worker is destroyed, that
      // is, when the client thread ends.
      std::shared_ptr<PGconn> c(PQconnectdb(conninfo.c_str()), PQfinish);
      // Prepares statement "q" once per connection, so each call sends only the parameters.
      PQclear(insert ? PQprepare(c.get(), "q", "insert into bench_items (name, score) values ($1, $2)", 2, nullptr)
                     : PQprepare(c.get(), "q", "select id, name, score from bench_items where id = $1", 1, nullptr));
      return [c, insert](std::mt19937& rng) {
        // For a select, `a` holds the id and `b` is ignored because one parameter is passed. For
        // an insert, `a` is the name and `b` is the score.
        std::string a = insert ? "bench" : std::to_string(1 + rng() % 1000), b = std::to_string(rng() % 1000);
        const char* vals[2] = {a.c_str(), b.c_str()};
        PGresult* r = PQexecPrepared(c.get(), "q", insert ? 2 : 1, vals, nullptr, nullptr, 0);
        // A select that matches no row still returns PGRES_TUPLES_OK, so it counts as success.
        bool ok = PQresultStatus(r) == (insert ? PGRES_COMMAND_OK : PGRES_TUPLES_OK);
        PQclear(r);
        return ok;
      };
    };
  };

  std::printf("%-14s %7s %14s %14s %8s %18s %18s\n", "operation", "clients", "server req/s", "libpq req/s",
              "ratio", "server p50/p99 ms", "libpq p50/p99 ms");
  // BENCH_ONLY=server (or libpq) runs one side, e.g. while a profiler watches the server.
  const char* only_env = std::getenv("BENCH_ONLY");
  // An empty value runs both sides.
  std::string only = only_env ? only_env : "";
  double served = 0;
  for (bool insert : {false, true}) {
    for (int n : client_counts) {
      Stats s = only == "libpq" ? Stats{} : run(n, seconds, http_worker(insert));
      Stats d = only == "server" ? Stats{} : run(n, seconds, pq_worker(insert));
      // Each rate is multiplied back by the nominal seconds. Because `elapsed` is a little longer,
      // this only approximates the requests actually served.
      served += (s.rate + d.rate) * seconds;
      char sl[32], dl[32];
      std::snprintf(sl, sizeof sl, "%.2f/%.2f", s.p50, s.p99);
      std::snprintf(dl, sizeof dl, "%.2f/%.2f", d.p50, d.p99);
      // The ratio is libpq rate over server rate. `max(..., 1.0)` avoids dividing by zero when the
      // server side is skipped. Example: server 2000/s and libpq 9000/s print "4.50x".
      std::printf("%-14s %7d %14.0f %14.0f %7.2fx %18s %18s%s\n", insert ? "insert" : "select-by-key", n, s.rate,
                  d.rate, d.rate / std::max(s.rate, 1.0), sl, dl,
                  s.errors + d.errors ? ("  errors: " + std::to_string(s.errors + d.errors)).c_str() : "");
    }
  }
  // The total is printed only when BENCH_ONLY is set, so a profiled run can be matched to its
  // request count.
  if (!only.empty()) std::fprintf(stderr, "[bench] requests: %.0f\n", served);
  return 0;
}
