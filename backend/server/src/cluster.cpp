/*
 * Runs a private PostgreSQL server as a child process of this program. The constructor resolves
 * the data directory and the server binaries. start() first lets prepare_user choose the user and
 * possibly move the cluster directory, then runs initdb when needed, launches postgres through
 * run_as and polls until it answers. stop() and the destructor signal the child and reap it. Under
 * root, every child drops to a system user, and conninfo points clients at the Unix socket in the
 * cluster directory.
 */
#include "cluster.hpp"

#include <fcntl.h>
#include <grp.h>
#include <libpq-fe.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "util.hpp"

namespace fs = std::filesystem;

namespace halvane {

namespace {
constexpr const char* kSystemUser = "halvane-pg";

std::string read_file(const fs::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
}  // namespace

std::string find_pg_bindir() {
  // The environment variable overrides the search. Otherwise the numerically highest directory
  // under /usr/lib/postgresql that holds bin/postgres wins: 15 and 16 give 16's bin. Names that
  // are not numbers parse as 0.
  if (const char* env = std::getenv("HALVANE_PG_BINDIR")) return env;
  std::string best;
  int best_version = -1;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/usr/lib/postgresql", ec)) {
    int v = std::atoi(entry.path().filename().c_str());
    if (v > best_version && fs::exists(entry.path() / "bin" / "postgres")) {
      best_version = v;
      best = (entry.path() / "bin").string();
    }
  }
  if (best.empty()) throw std::runtime_error("PostgreSQL server binaries not found under /usr/lib/postgresql");
  return best;
}

Cluster::Cluster(std::string data_dir, bool durable)
    : data_dir_(fs::absolute(data_dir).lexically_normal().string()), durable_(durable) {
  pg_dir_ = data_dir_ + "/pg";
  bin_dir_ = find_pg_bindir();
}

Cluster::~Cluster() { stop(); }

// PostgreSQL refuses to run as root: the cluster then belongs to an unprivileged system user,
// created once.
void Cluster::prepare_user() {
  // Without root, the cluster runs as the current user and nothing here changes.
  if (geteuid() != 0) return;
  switch_user_ = true;
  passwd* pw = getpwnam(kSystemUser);
  if (!pw) {
    // useradd runs in a child with its output silenced. Its exit status is not read; only whether
    // the user exists afterwards matters.
    pid_t p = fork();
    if (p == 0) {
      int devnull = open("/dev/null", O_WRONLY);
      dup2(devnull, 1);
      dup2(devnull, 2);
      execlp("useradd", "useradd", "--system", "--no-create-home", "--home-dir", "/nonexistent", "--shell",
             "/usr/sbin/nologin", kSystemUser, static_cast<char*>(nullptr));
      _exit(127);
    }
    int st = 0;
    waitpid(p, &st, 0);
    pw = getpwnam(kSystemUser);  // another process may have created it meanwhile
    if (!pw) throw std::runtime_error(std::string("could not create the system user ") + kSystemUser);
  }
  run_uid_ = pw->pw_uid;
  run_gid_ = pw->pw_gid;
  // The cluster's user must reach data_dir/pg: the data directory itself only needs traversal.
  chmod(data_dir_.c_str(), 0711);
  // The check runs in a child that first drops to the system user, since access() in the root
  // parent would always pass.
  pid_t p = fork();
  if (p == 0) {
    if (setgroups(0, nullptr) != 0 || setgid(run_gid_) != 0 || setuid(run_uid_) != 0) _exit(2);
    _exit(access(data_dir_.c_str(), X_OK) == 0 ? 0 : 1);
  }
  int st = 0;
  waitpid(p, &st, 0);
  if (WIFEXITED(st) && WEXITSTATUS(st) == 0) return;
  // A parent directory is closed to other users (e.g. under /root): keep the cluster in a
  // directory of its own, named after the data directory.
  const std::string base = "/var/lib/halvane-backend";
  fs::create_directories(base);
  chmod(base.c_str(), 0711);
  // The name is the first 16 hex digits of the data directory's hash, so the same data directory
  // maps to the same cluster on every start. pg-location records where the cluster went.
  pg_dir_ = base + "/" + sha256_hex(data_dir_).substr(0, 16);
  std::ofstream(data_dir_ + "/pg-location") << pg_dir_ << "\n";
}

int Cluster::run_as(const std::vector<std::string>& argv, bool wait, const std::string& log) {
  pid_t p = fork();
  if (p < 0) throw std::runtime_error("fork failed");
  if (p == 0) {
    // setsid puts the child in its own session, so terminal signals sent to the server's process
    // group do not reach postgres.
    setsid();
    int in = open("/dev/null", O_RDONLY);
    dup2(in, 0);
    int out = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (out >= 0) {
      dup2(out, 1);
      dup2(out, 2);
    }
    // The group list, the group and then the user are dropped in this order, because after setuid
    // the process could no longer change its groups. Any failure exits with 126 before exec.
    if (switch_user_) {
      if (setgroups(0, nullptr) != 0 || setgid(run_gid_) != 0 || setuid(run_uid_) != 0) _exit(126);
    }
    // The cluster stops (fast shutdown) if the server dies without stopping it.
    prctl(PR_SET_PDEATHSIG, SIGINT);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // execv does no PATH search, so argv[0] must be a full path, as the bin_dir_ paths are. Exit
    // code 127 means exec itself failed.
    execv(args[0], args.data());
    _exit(127);
  }
  if (!wait) return p;
  int st = 0;
  waitpid(p, &st, 0);
  // Returns the child's exit status, or -1 when it ended by a signal.
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

void Cluster::start() {
  // prepare_user may change pg_dir_, so it must run before the directory is created.
  prepare_user();
  std::error_code ec;
  fs::create_directories(pg_dir_, ec);
  std::string log = data_dir_ + "/postgres.log";
  {
    // The parent creates the log here so it can be handed to the system user before any child
    // opens it.
    int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (fd >= 0) close(fd);
  }
  if (switch_user_) {
    if (chown(pg_dir_.c_str(), run_uid_, run_gid_) != 0 || chown(log.c_str(), run_uid_, run_gid_) != 0)
      throw std::runtime_error("could not hand the cluster directory to " + std::string(kSystemUser));
  }
  chmod(pg_dir_.c_str(), 0700);
  // PG_VERSION exists only in an initialised cluster, so initdb and the appended settings happen
  // just once.
  if (!fs::exists(pg_dir_ + "/PG_VERSION")) {
    int rc = run_as({bin_dir_ + "/initdb", "-D", pg_dir_, "-U", "postgres", "--auth=trust", "-E", "UTF8",
                     "--no-locale", "--no-sync", "--no-instructions"},
                    true, log);
    if (rc != 0) throw std::runtime_error("initdb failed (see " + log + ")");
    std::ofstream conf(pg_dir_ + "/postgresql.conf", std::ios::app);
    conf << "\n# Private cluster of the local Backend: Unix socket only.\n"
         << "listen_addresses = ''\n"
         << "unix_socket_directories = '" << pg_dir_ << "'\n"
         << "unix_socket_permissions = 0700\n"
         << "max_connections = 64\n"
         << "synchronous_commit = off\n"
         << "shared_buffers = 64MB\n";
  }
  // Socket path must fit sun_path (107 bytes).
  if (pg_dir_.size() + 20 > 107) throw std::runtime_error("data directory path too long for a Unix socket");
  std::vector<std::string> argv = {bin_dir_ + "/postgres", "-D", pg_dir_, "-c", "unix_socket_directories=" + pg_dir_};
  // Without durability, writes are not forced to disk: faster, but a crash can leave the cluster
  // unusable.
  if (!durable_) {
    argv.insert(argv.end(), {"-c", "fsync=off", "-c", "full_page_writes=off"});
  }
  pid_ = run_as(argv, false, log);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  std::string info = conninfo();
  // Polls every 50 ms for up to 60 s. If the child exits first, it is reaped and the last 2000
  // bytes of the log go into the error.
  while (true) {
    if (PQping(info.c_str()) == PQPING_OK) return;
    int st = 0;
    if (waitpid(pid_, &st, WNOHANG) == pid_) {
      pid_ = -1;
      std::string tail = read_file(log);
      if (tail.size() > 2000) tail = tail.substr(tail.size() - 2000);
      throw std::runtime_error("PostgreSQL exited during start-up:\n" + tail);
    }
    if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("PostgreSQL did not start in time");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

void Cluster::stop() {
  if (pid_ <= 0) return;
  // The loop then waits up to 200 × 50 ms = 10 s. After that comes SIGQUIT, PostgreSQL's immediate
  // shutdown, and a blocking wait.
  kill(pid_, SIGINT);  // fast shutdown
  for (int i = 0; i < 200; ++i) {
    int st = 0;
    if (waitpid(pid_, &st, WNOHANG) == pid_) {
      pid_ = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  kill(pid_, SIGQUIT);
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

std::string Cluster::conninfo() const {
  std::string host;
  for (char c : pg_dir_) {
    // Backslashes and single quotes are escaped for libpq's quoted values. A host that is a
    // directory path makes libpq connect through the Unix socket inside it.
    if (c == '\\' || c == '\'') host += '\\';
    host += c;
  }
  return "host='" + host + "' user=postgres dbname=postgres application_name=halvane-backend";
}

}  // namespace halvane
