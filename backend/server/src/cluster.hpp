// A private PostgreSQL cluster inside the data directory: created on first start, run as a child
// process listening only on a Unix socket, stopped with the server.
#pragma once
#include <string>
#include <sys/types.h>
#include <vector>

namespace halvane {

class Cluster {
 public:
  // `data_dir` is the server's data directory; the cluster lives in data_dir/pg.
  explicit Cluster(std::string data_dir, bool durable = true);
  ~Cluster();
  void start();   // initdb when needed, then postgres; waits until it accepts connections
  void stop();    // fast shutdown, waits for the process
  std::string conninfo() const;

 private:
  std::string data_dir_, pg_dir_, bin_dir_;
  bool durable_;
  pid_t pid_ = -1;
  uid_t run_uid_ = 0;
  gid_t run_gid_ = 0;
  bool switch_user_ = false;
  void prepare_user();
  int run_as(const std::vector<std::string>& argv, bool wait, const std::string& log);
};

std::string find_pg_bindir();

}  // namespace halvane
