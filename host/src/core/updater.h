// The `updater` plugin: check, download, install and download_and_install. Transfers and
// verification run on the plugin's own worker thread; replies and progress go through the bridge.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "../shell/shell.h"
#include "release.h"
#include "serial_worker.h"

namespace halvane {

struct FetchOptions {
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<long> timeout_ms;
  std::optional<std::string> proxy;
  size_t max_bytes = 0;
  // Called with the announced length (0 when unknown) before the first chunk, then per chunk.
  std::function<void(uint64_t content_length)> on_start;
  std::function<void(size_t chunk)> on_chunk;
};

struct FetchResult {
  std::string body;
  std::string error;  // empty on a complete 200 answer
};

class HttpFetcher {
 public:
  virtual ~HttpFetcher() = default;
  virtual FetchResult get(const std::string& url, const FetchOptions& options, const std::atomic<bool>& cancel) = 0;
};

// libcurl: http and https only, bounded size, connection and stall timeouts.
std::unique_ptr<HttpFetcher> curl_fetcher(std::string user_agent);

class Updater : public std::enable_shared_from_this<Updater> {
 public:
  // `installed` runs on the worker thread once the new version replaced `current_executable()`;
  // it ends the process (the new version is started by whoever ends it).
  Updater(std::unique_ptr<HttpFetcher> http, std::function<std::filesystem::path()> current_executable,
          std::function<void(shell::App&, const std::filesystem::path&)> installed);
  ~Updater();

  void install_commands(Bridge& bridge, shell::App& app);
  // Cancels a transfer under way and joins the worker.
  void stop();

 private:
  struct UpdateObject;
  struct BytesObject;
  struct Options;

  void check(shell::App& app, Invocation inv);
  void download(shell::App& app, Invocation inv);
  void install(shell::App& app, Invocation inv);
  void download_and_install(shell::App& app, Invocation inv);
  // Downloads and verifies `update`'s file: the verified bytes, or the error.
  std::optional<std::string> fetch_verified(shell::App& app, const UpdateObject& update, const Options& options,
                                            const std::shared_ptr<Channel>& progress, std::string& error);
  // Unpacks the verified archive and puts its host in place of the running one (`target`).
  std::optional<std::string> install_archive(const std::string& archive, std::filesystem::path& target);
  void run(Invocation& inv, std::function<void(Invocation&)> job);

  template <typename T>
  int64_t keep(std::map<int64_t, std::shared_ptr<T>>& table, const Invocation& inv, std::shared_ptr<T> object);
  void prune(const Invocation& inv);  // with mutex_ held
  template <typename T>
  std::shared_ptr<T> lookup(const std::map<int64_t, std::shared_ptr<T>>& table, const Invocation& inv, int64_t rid);

  std::unique_ptr<HttpFetcher> http_;
  std::function<std::filesystem::path()> current_executable_;
  std::function<void(shell::App&, const std::filesystem::path&)> installed_;
  std::atomic<bool> cancel_{false};
  std::atomic<bool> installing_{false};
  std::mutex mutex_;
  std::map<int64_t, std::shared_ptr<UpdateObject>> updates_;
  std::map<int64_t, std::shared_ptr<BytesObject>> bytes_;
  SerialWorker worker_;
};

shell::Plugin updater_plugin(std::shared_ptr<Updater> updater);

}  // namespace halvane
