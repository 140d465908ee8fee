// Periodic database jobs: a thread with its own connection that runs the Backend's scheduled sweeps
// (lapsed purchases, abandoned attachment reservations), so expiry takes effect on time even when no
// request happens to run the lazy sweeps.
#pragma once
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace halvane {

class ScheduledJobs {
 public:
  ScheduledJobs(std::string conninfo, std::chrono::seconds interval, std::string statement);
  ~ScheduledJobs();
  ScheduledJobs(const ScheduledJobs&) = delete;
  ScheduledJobs& operator=(const ScheduledJobs&) = delete;

  void start();
  void stop();

 private:
  void loop();
  std::string conninfo_;
  std::chrono::seconds interval_;
  std::string statement_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace halvane
