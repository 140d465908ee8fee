// halvane-backend: the local Backend. Starts (or connects to) PostgreSQL, applies the migrations,
// serves auth, REST, realtime, storage, edge functions and the dev mailbox, and prints one JSON line with its address and keys.
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <filesystem>
#include <fstream>
#include <iostream>

#include "auth.hpp"
#include "catalog.hpp"
#include "cluster.hpp"
#include "functions.hpp"
#include "http.hpp"
#include "jobs.hpp"
#include "jwt.hpp"
#include "mail.hpp"
#include "migrate.hpp"
#include "realtime.hpp"
#include "rest.hpp"
#include "storage.hpp"
#include "util.hpp"

namespace fs = std::filesystem;
using nlohmann::json;
using namespace halvane;

namespace {

// Settings from the command line; unset strings stay empty, and an empty database_url means a
// cluster is started inside data_dir.
struct Options {
  std::string data_dir, host = "127.0.0.1", database_url, app_origin, web_root, smtp, smtp_from = "noreply@halvane.localhost";
  std::string migrations = HALVANE_MIGRATIONS_DIR;
  int port = 54321;
  size_t pool = 12;
  int reuse_interval = 10;
  bool ephemeral = false;
  bool dev = false;
  int statement_timeout_ms = 5000;
  size_t user_concurrency = 4;
  size_t hashing_threads = 2;
  int sweep_seconds = 60;
  VoiceConfig voice;
};

// Prints the reason and the option summary to stderr and exits with status 2, also for --help.
[[noreturn]] void usage(const std::string& why) {
  std::cerr << "halvane-backend: " << why << "\n"
            << "usage: halvane-backend --data-dir DIR [--port 54321] [--host 127.0.0.1] [--database-url URL]\n"
            << "       [--app-origin URL] [--web-root DIR] [--smtp smtp://host:port] [--smtp-from ADDRESS]\n"
            << "       [--migrations DIR] [--pool-size N] [--refresh-reuse-interval SECONDS] [--ephemeral]\n"
            << "       [--livekit-url URL] [--livekit-key KEY] [--livekit-secret SECRET] [--dev]\n"
            << "       [--statement-timeout-ms 5000] [--user-concurrency 4] [--hashing-threads 2]\n"
            << "       [--sweep-interval-seconds 60 (0: off)]\n";
  std::exit(2);
}

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Returns the argument after the option and advances i past it; an option at the end of argv
    // with no value ends the program through usage.
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) usage("missing value for " + a);
      return argv[++i];
    };
    if (a == "--data-dir") o.data_dir = next();
    else if (a == "--port") o.port = std::stoi(next());
    else if (a == "--host") o.host = next();
    else if (a == "--database-url") o.database_url = next();
    else if (a == "--app-origin") o.app_origin = next();
    else if (a == "--web-root") o.web_root = next();
    else if (a == "--smtp") o.smtp = next();
    else if (a == "--smtp-from") o.smtp_from = next();
    else if (a == "--migrations") o.migrations = next();
    else if (a == "--pool-size") o.pool = static_cast<size_t>(std::stoul(next()));
    else if (a == "--refresh-reuse-interval") o.reuse_interval = std::stoi(next());
    else if (a == "--ephemeral") o.ephemeral = true;  // no fsync: for test clusters
    else if (a == "--dev") o.dev = true;              // development mode: the dev mailbox is served
    else if (a == "--statement-timeout-ms") o.statement_timeout_ms = std::stoi(next());
    else if (a == "--user-concurrency") o.user_concurrency = static_cast<size_t>(std::stoul(next()));
    else if (a == "--hashing-threads") o.hashing_threads = static_cast<size_t>(std::stoul(next()));
    else if (a == "--sweep-interval-seconds") o.sweep_seconds = std::stoi(next());
    else if (a == "--livekit-url") o.voice.url = next();
    else if (a == "--livekit-key") o.voice.api_key = next();
    else if (a == "--livekit-secret") o.voice.api_secret = next();
    else if (a == "--help" || a == "-h") usage("help");
    else usage("unknown option " + a);
  }
  if (o.data_dir.empty()) usage("--data-dir is required");
  while (o.app_origin.size() > 1 && o.app_origin.back() == '/') o.app_origin.pop_back();
  return o;
}

// The JWT secret and the two API keys, generated on first start and kept (0600) in the data directory.
json load_keys(const std::string& dir) {
  // An existing file is reused as is, so the secret and keys stay the same across restarts; a file
  // without jwtSecret stops the start instead of being overwritten.
  fs::path file = fs::path(dir) / "keys.json";
  if (fs::exists(file)) {
    std::ifstream in(file);
    json k = json::parse(in, nullptr, false);
    if (k.is_object() && k.contains("jwtSecret")) return k;
    throw std::runtime_error("unreadable key file " + file.string());
  }
  // Both API keys are signed with the new secret and expire ten years after issue.
  std::string secret = random_token(48);
  int64_t iat = now_seconds(), exp = iat + 10LL * 365 * 24 * 3600;
  json keys = {{"jwtSecret", secret},
               {"anonKey", jwt::sign({{"iss", "halvane"}, {"role", "anon"}, {"iat", iat}, {"exp", exp}}, secret)},
               {"serviceRoleKey", jwt::sign({{"iss", "halvane"}, {"role", "service_role"}, {"iat", iat}, {"exp", exp}}, secret)}};
  // Written to a temporary file and then renamed, so a partly written keys.json never replaces the
  // name; umask 077 makes the file private from creation and stays in force for the rest of the
  // process.
  fs::path tmp = file;
  tmp += ".tmp";
  {
    umask(077);
    std::ofstream out(tmp);
    out << keys.dump(2) << "\n";
  }
  chmod(tmp.c_str(), 0600);
  fs::rename(tmp, file);
  return keys;
}

}  // namespace

int main(int argc, char** argv) {
  Options opt = parse(argc, argv);
  std::unique_ptr<Cluster> cluster;
  try {
    // The data directory is restricted to its owner because it holds the key file and, without a
    // database URL, the cluster.
    fs::create_directories(opt.data_dir);
    chmod(opt.data_dir.c_str(), 0700);
    json keys = load_keys(opt.data_dir);

    std::string conninfo = opt.database_url;
    // Without --database-url, a cluster kept in the data directory is started and its connection
    // string is used everywhere below.
    if (conninfo.empty()) {
      cluster = std::make_unique<Cluster>(opt.data_dir, !opt.ephemeral);
      cluster->start();
      conninfo = cluster->conninfo();
    }
    {
      // Migrations run on a short-lived connection that is closed before the pool and the
      // scheduled jobs connect.
      pg::Connection c(conninfo);
      apply_migrations(c, opt.migrations);
    }
    pg::Pool pool(conninfo, opt.pool);
    // Expiry of purchases and attachment reservations on schedule, on a connection of its own.
    ScheduledJobs jobs(conninfo, std::chrono::seconds(std::max(0, opt.sweep_seconds)), "select public.run_scheduled_sweeps()");
    jobs.start();
    CatalogCache catalog(pool);
    catalog.reload();

    boost::asio::io_context io;
    RestHandler rest(pool, catalog, opt.statement_timeout_ms);
    Mailer mailer(pool, opt.smtp, opt.smtp_from);
    ServerConfig scfg;
    scfg.host = opt.host;
    scfg.port = static_cast<unsigned short>(opt.port);
    scfg.web_root = opt.web_root;
    scfg.jwt_secret = keys["jwtSecret"];
    scfg.dev_mode = opt.dev;
    // One user never holds every database connection.
    scfg.user_concurrency = std::max<size_t>(1, std::min(opt.user_concurrency, opt.pool > 2 ? opt.pool - 2 : 1));
    AuthConfig acfg;
    acfg.jwt_secret = keys["jwtSecret"];
    acfg.reuse_interval = opt.reuse_interval;
    acfg.hashing_threads = opt.hashing_threads;
    AuthHandler auth(pool, acfg, mailer);
    Server server(io, scfg, rest, auth, mailer);
    Realtime realtime(pool, conninfo, keys["jwtSecret"]);
    realtime.start();
    server.set_realtime(&realtime);
    StorageHandler storage(pool, (fs::path(opt.data_dir) / "storage").string(), keys["jwtSecret"]);
    server.set_storage(&storage);
    // url is filled in only after bind picks the port; the payment page reads it through the
    // captured reference, so it sees the value current at each call.
    std::string url;
    FunctionsHandler functions(pool, keys["jwtSecret"], opt.voice,
                               std::make_unique<LocalPaymentPage>([&url] { return url; }),
                               [&server](const std::string& u) { return server.return_url_allowed(u); });
    server.set_functions(&functions);
    // bind returns the port actually bound, which goes into the URL; an IPv6 host, recognised by
    // its colon, is wrapped in brackets.
    unsigned short port = server.bind();
    std::string host = opt.host.find(':') != std::string::npos ? "[" + opt.host + "]" : opt.host;
    url = "http://" + host + ":" + std::to_string(port);
    std::string site = opt.app_origin.empty() ? url : opt.app_origin;
    auth.set_urls(url, site);
    server.set_urls(url, site);

    boost::asio::signal_set signals(io, SIGINT, SIGTERM);
    // SIGINT or SIGTERM stops the io context, which makes io.run below return.
    signals.async_wait([&](const boost::system::error_code&, int) { io.stop(); });
    server.start();
    // The ready line is written to stdout and flushed by endl only after the server has started,
    // so a parent process can read the address and keys from it.
    json ready = {{"url", url}, {"anonKey", keys["anonKey"]}, {"serviceRoleKey", keys["serviceRoleKey"]}};
    if (opt.dev) ready["mailbox"] = url + "/dev/mailbox";
    std::cout << ready.dump() << std::endl;
    io.run();
    std::cerr << "[halvane-backend] stopping\n";
  } catch (const std::exception& e) {
    std::cerr << "halvane-backend: " << e.what() << "\n";
    // The cluster started by this process is stopped on failure as well.
    if (cluster) cluster->stop();
    return 1;
  }
  if (cluster) cluster->stop();
  // _Exit ends the process without running destructors or flushing C stdio buffers.
  std::_Exit(0);  // connection threads may still be blocked on idle sockets
}
