/*
 * Runs one SQL statement at a fixed interval from a background thread that keeps its own database
 * connection. start launches the loop once. stop sets the shared stopping_ flag under the mutex
 * and wakes the wait, so the thread exits at once instead of after the interval, then joins it.
 * After a failure that leaves the connection unhealthy, the connection is dropped and rebuilt on
 * the next tick.
 */
#include "jobs.hpp"

#include <iostream>
#include <memory>

#include "pg.hpp"

namespace halvane {

ScheduledJobs::ScheduledJobs(std::string conninfo, std::chrono::seconds interval, std::string statement)
    : conninfo_(std::move(conninfo)), interval_(interval), statement_(std::move(statement)) {}

ScheduledJobs::~ScheduledJobs() { stop(); }

void ScheduledJobs::start() {
  // A zero or negative interval disables the sweeps, and a second start while the thread runs is
  // ignored.
  if (interval_.count() <= 0 || thread_.joinable()) return;
  thread_ = std::thread([this] { loop(); });
}

void ScheduledJobs::stop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void ScheduledJobs::loop() {
  std::unique_ptr<pg::Connection> conn;
  bool reported = false;  // one log line per run of failures, not one per tick
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(mu_);
      if (cv_.wait_for(lock, interval_, [this] { return stopping_; })) return;
    }
    try {
      if (!conn || !conn->healthy()) {
        conn.reset();
        conn = std::make_unique<pg::Connection>(conninfo_);
        // A sweep never holds its locks for long, whatever the table sizes.
        conn->exec("set statement_timeout = '30s'; set lock_timeout = '2s'");
      }
      conn->exec(statement_);
      reported = false;
    } catch (const std::exception& e) {
      if (!reported) std::cerr << "[halvane-backend] scheduled sweep failed: " << e.what() << "\n";
      reported = true;
      if (conn && !conn->healthy()) conn.reset();
    }
  }
}

}  // namespace halvane
