// Halvane desktop host: start-up.
#include <spawn.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/config.h"
#include "core/content_table.h"
#include "core/crypto_db.h"
#include "core/secure_store.h"
#include "core/serial_worker.h"
#include "core/desktop_host.h"
#include "core/theme_state.h"
#include "core/updater.h"
#include "core/version.h"
#include "shell/shell.h"

namespace {

constexpr const char* kUsage =
    "usage: halvane [--automation]\n"
    "       halvane --version\n"
    "       halvane --lookup PATH   show the embedded file served for PATH\n";

[[noreturn]] void fail_shell(const std::string& error) {
  std::fprintf(stderr, "failed to run Halvane desktop shell: %s\n", error.c_str());
  std::exit(1);
}

std::string profile_dir() {
  if (const char* dir = std::getenv("HALVANE_PROFILE_DIR"); dir && *dir) return dir;
  if (const char* data = std::getenv("XDG_DATA_HOME"); data && *data == '/') return std::string(data) + "/halvane";
  const char* home = std::getenv("HOME");
  return std::string(home && *home ? home : ".") + "/.local/share/halvane";
}

std::filesystem::path current_executable() {
  std::error_code ec;
  return std::filesystem::read_symlink("/proc/self/exe", ec);
}

// Starts the installed version with this process's arguments, in a session of its own, so it
// outlives whatever started this one.
void start_installed(const std::filesystem::path& exe, int argc, char** argv) {
  std::vector<char*> args{const_cast<char*>(exe.c_str())};
  for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
  args.push_back(nullptr);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  // Only the standard streams carry over: nothing this process had open (sockets, databases).
  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  posix_spawn_file_actions_addclosefrom_np(&files, 3);
  pid_t pid = 0;
  if (int err = posix_spawn(&pid, exe.c_str(), &files, &attr, args.data(), environ)) {
    std::fprintf(stderr, "halvane: could not start the updated version: %s\n", std::strerror(err));
  }
  posix_spawn_file_actions_destroy(&files);
  posix_spawnattr_destroy(&attr);
}

int lookup(const char* path) {
  auto key = halvane::request_path_to_key(path);
  if (!key) {
    std::fprintf(stderr, "halvane: not a request path: %s\n", path);
    return 2;
  }
  const halvane::ContentEntry* entry = halvane::embedded_content().lookup(*key);
  if (!entry) {
    std::fprintf(stderr, "halvane: no entry for %s\n", path);
    return 1;
  }
  std::printf("%s\t%s\t%u\n", entry->key, entry->content_type, entry->size);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  halvane::shell::RunOptions options;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--version") == 0) {
      std::printf("Halvane %s\n", halvane::kHalvaneVersion);
      return 0;
    } else if (std::strcmp(argv[i], "--lookup") == 0 && i + 1 < argc) {
      return lookup(argv[i + 1]);
    } else if (std::strcmp(argv[i], "--automation") == 0) {
      options.automation = true;
    } else if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      std::fputs(kUsage, stdout);
      return 0;
    } else {
      std::fprintf(stderr, "halvane: unknown argument %s\n%s", argv[i], kUsage);
      return 2;
    }
  }
  options.profile_dir = profile_dir();
  options.hold_first_load = std::getenv("HALVANE_TEST_HOLD_FIRST_LOAD") != nullptr;
  options.report_first_load = std::getenv("HALVANE_REPORT_FIRST_LOAD") != nullptr;

  // 1. The application builder with the shell's defaults.
  halvane::shell::Builder builder;
  // 2. Plugins: process control, then self-update.
  // An installed update ends this process (exit code 0); the new version starts once the shell is gone.
  auto installed = std::make_shared<std::filesystem::path>();
  auto updater = std::make_shared<halvane::Updater>(
      halvane::curl_fetcher(std::string("Halvane/") + halvane::kHalvaneVersion), current_executable,
      [installed](halvane::shell::App& app, const std::filesystem::path& exe) {
        *installed = exe;
        app.exit(0);
      });
  builder.plugin(halvane::process_plugin()).plugin(halvane::updater_plugin(updater));
  // 3. Managed state.
  auto theme = std::make_shared<halvane::DesktopThemeState>(halvane::DesktopThemeState::kDefault);
  builder.manage(theme);
  // 4. Hooks and the command handler.
  builder.setup = [](halvane::shell::App& app) { return halvane::setup_hook(app); };
  builder.on_page_load = [theme](halvane::shell::App& app, halvane::shell::Window& window, halvane::shell::PageLoadEvent) {
    halvane::page_load_hook(app, window, *theme);
  };
  builder.on_window_event = [theme](halvane::shell::App& app, halvane::shell::Window& window,
                                    halvane::shell::WindowEvent event) {
    halvane::window_event_hook(app, window, event, *theme);
  };
  // The encryption layer's databases and the secure value storage: files and keyring calls run on
  // worker threads, one each, so a keyring prompt never holds up the databases or the window.
  const std::filesystem::path profile = options.profile_dir;
  auto db_worker = std::make_shared<halvane::SerialWorker>();
  auto databases = std::make_shared<halvane::CryptoDatabases>(profile / "crypto-store");
  auto secure_worker = std::make_shared<halvane::SerialWorker>();
  auto secure_storage = std::make_shared<halvane::SecureStorageService>(
      [profile] { return halvane::shell::open_secure_value_store(profile); });
  (void)secure_worker->post([secure_storage] {
    try {
      secure_storage->store();  // probe the keyring early
    } catch (const std::exception& e) {
      std::fprintf(stderr, "halvane: %s\n", e.what());
    }
  });
  builder.commands = [theme, databases, db_worker, secure_storage, secure_worker](halvane::Bridge& bridge,
                                                                                 halvane::shell::App& app) {
    halvane::register_host_commands(bridge, app, theme);
    halvane::register_crypto_db_commands(bridge, databases, db_worker);
    halvane::register_secure_storage_commands(bridge, secure_storage, secure_worker);
  };
  builder.on_exit = [databases, db_worker, secure_worker, updater] {
    updater->stop();
    db_worker->stop();
    secure_worker->stop();
    databases->close_all();
  };

  // 5. The configuration record (large: built on a thread with an 8 MiB stack), then run.
  halvane::HostConfig config;
  try {
    config = halvane::build_on_large_stack(halvane::build_host_config);
  } catch (const std::exception& e) {
    fail_shell(e.what());
  }
  // Development and tests point the updater at a local update server; the signing key stays built in.
  if (const char* endpoint = std::getenv("HALVANE_UPDATE_ENDPOINT"); endpoint && *endpoint) {
    config.updater.endpoints = {endpoint};
  }
  int exit_code = 0;
  // 6. Any failure of building or running ends the process.
  if (auto error = halvane::shell::run_shell(builder, config, options, argc, argv, exit_code)) fail_shell(*error);
  if (!installed->empty()) start_installed(*installed, argc, argv);
  return exit_code;
}
