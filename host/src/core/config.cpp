/*
 * Builds the fixed host configuration and can run such a builder on a dedicated thread with a
 * larger stack. build_host_config starts from default field values and adds the identity, one
 * default window, the access list, the updater settings and the embedded content table.
 * build_on_large_stack passes the builder to a pthread through a BuildJob, joins it, then returns
 * the result or rethrows the builder's exception on the caller's thread.
 */
#include "config.h"

#include <pthread.h>

#include <exception>
#include <stdexcept>

#include "core/version.h"

namespace halvane {

// Linear scan in list order, so with duplicate labels the first one wins; nullptr when no window
// matches.
const WindowConfig* HostConfig::window(const std::string& label) const {
  for (const auto& w : windows) {
    if (w.label == label) return &w;
  }
  return nullptr;
}

HostConfig build_host_config() {
  HostConfig config;
  config.identity.version = kHalvaneVersion;
  config.identity.identifier = kHalvaneIdentifier;
  // One default window, labelled "main".
  config.windows.push_back(WindowConfig{});
  config.access = AccessList({desktop_capability()});
  config.updater.endpoints = {kUpdateEndpoint};
  config.updater.public_key = kUpdatePublicKey;
  config.updater.install_mode = "passive";
  config.content = &embedded_content();
  return config;
}

namespace {

struct BuildJob {
  const std::function<HostConfig()>* build;
  // Empty until the builder returns, and stays empty when it throws.
  std::optional<HostConfig> result;
  std::exception_ptr error;
};

void* run_build(void* arg) {
  auto* job = static_cast<BuildJob*>(arg);
  try {
    job->result = (*job->build)();
  } catch (...) {
    job->error = std::current_exception();
  }
  return nullptr;
}

}  // namespace

HostConfig build_on_large_stack(const std::function<HostConfig()>& build) {
  BuildJob job{&build, std::nullopt, nullptr};
  pthread_attr_t attr;
  pthread_t thread;
  if (pthread_attr_init(&attr) != 0) throw std::runtime_error("unable to create thread with 8MiB stack");
  // 8u << 20 is 8388608 bytes, 8 MiB. The attribute is destroyed whether or not creation
  // succeeded.
  bool created = pthread_attr_setstacksize(&attr, 8u << 20) == 0 && pthread_create(&thread, &attr, run_build, &job) == 0;
  pthread_attr_destroy(&attr);
  if (!created) throw std::runtime_error("unable to create thread with 8MiB stack");
  pthread_join(thread, nullptr);
  // Join first, so job is no longer touched by the thread before its result or error is read.
  if (job.error) std::rethrow_exception(job.error);
  return std::move(*job.result);
}

}  // namespace halvane
