/*
 * Applies the .sql files of a directory in file-name order, each in its own transaction, and
 * records each applied name in halvane_meta.migrations so later runs skip it. A transaction-scoped
 * advisory lock serialises concurrent starts. A failing file is rolled back and stops the whole
 * run with an error that carries its name and detail.
 */
#include "migrate.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace halvane {

namespace fs = std::filesystem;

std::vector<std::string> apply_migrations(pg::Connection& c, const std::string& dir) {
  c.exec("create schema if not exists halvane_meta; "
         "create table if not exists halvane_meta.migrations (name text primary key, applied_at timestamptz not null default now())");
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.is_regular_file() && e.path().extension() == ".sql") files.push_back(e.path());
  // Sorted by plain file name, so 10_x.sql comes before 2_x.sql; names need zero padding to run in
  // numeric order.
  std::sort(files.begin(), files.end(), [](const fs::path& a, const fs::path& b) { return a.filename() < b.filename(); });
  std::vector<std::string> applied;
  for (const auto& f : files) {
    std::string name = f.filename().string();
    // One migration at a time across concurrent starts against the same database.
    c.exec("begin");
    try {
      c.exec("select pg_advisory_xact_lock(7242)");
      if (c.query("select 1 from halvane_meta.migrations where name = $1", {name}).rows() > 0) {
        c.exec("commit");
        continue;
      }
      std::ifstream in(f);
      std::string sql((std::istreambuf_iterator<char>(in)), {});
      c.exec(sql);
      c.query("insert into halvane_meta.migrations (name) values ($1)", {name});
      c.exec("commit");
      applied.push_back(name);
    } catch (const pg::Error& e) {
      c.exec("rollback");
      throw std::runtime_error("migration " + name + " failed: " + e.what() +
                               (e.detail.empty() ? "" : " (" + e.detail + ")"));
    }
  }
  return applied;
}

}  // namespace halvane
