// The desktop webview shell: window, webview, event loop, command bridge, plugin hosting and access
// control behind one small interface. The start-up code above it is platform-neutral; each platform
// provides `run_shell` (gtk/ for Linux).
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "../core/bridge.h"
#include "../core/config.h"
#include "../core/secure_store.h"

namespace halvane::shell {

// An error text, or nothing on success.
using Status = std::optional<std::string>;

class Window {
 public:
  virtual ~Window() = default;
  virtual std::string label() const = 0;
  virtual Status set_background_color(Rgba color) = 0;
  virtual Status set_webview_background_color(Rgba color) = 0;
  // Starts evaluating a script in the webview's page; fails only when it cannot be dispatched.
  virtual Status eval(const std::string& script) = 0;
  virtual Status show() = 0;
  virtual Status set_focus() = 0;
  // apply_desktop_window_theme: the native backdrop for a theme. Never fails towards the caller.
  virtual void apply_theme(const std::string& theme) = 0;

  // Read-only queries offered to the page.
  virtual bool is_visible() const = 0;
  virtual bool is_focused() const = 0;
  virtual std::string title() const = 0;
  virtual double scale_factor() const = 0;
  virtual std::pair<int, int> inner_size() const = 0;  // physical pixels
};

class App {
 public:
  virtual ~App() = default;
  virtual Window* window(std::string_view label) = 0;
  virtual const HostConfig& config() const = 0;
  virtual std::string runtime_version() const = 0;
  virtual void exit(int code) = 0;  // from any thread
  virtual void restart() = 0;
};

enum class PageLoadEvent { Started, Finished };
enum class WindowEvent { Focused, Unfocused, Other };

struct Plugin {
  std::string name;
  std::function<void(Bridge&, App&)> install;
};

// What the host registers before the shell runs, in registration order.
struct Builder {
  std::vector<Plugin> plugins;
  std::vector<std::shared_ptr<void>> managed_state;
  std::function<Status(App&)> setup;
  std::function<void(App&, Window&, PageLoadEvent)> on_page_load;
  std::function<void(App&, Window&, WindowEvent)> on_window_event;
  std::function<void(Bridge&, App&)> commands;
  // When the event loop has ended and before the shell goes away, and before a restart: stop the
  // background work that replies through the bridge.
  std::function<void()> on_exit;

  Builder& plugin(Plugin p) { plugins.push_back(std::move(p)); return *this; }
  Builder& manage(std::shared_ptr<void> state) { managed_state.push_back(std::move(state)); return *this; }
};

struct RunOptions {
  std::string profile_dir;      // web storage and caches
  bool automation = false;      // allow WebDriver sessions
  bool hold_first_load = false;  // test hook: load the entry page only on SIGUSR1 (window stays hidden)
  bool report_first_load = false;  // print a line on stdout when the first page load finishes (benchmarks)
};

// Builds the main window from the configuration and runs the event loop until it closes.
// Returns an error text when the shell cannot be built or fails while running; otherwise sets
// `exit_code` (0, or the code given to the process plugin's exit).
Status run_shell(Builder& builder, const HostConfig& config, const RunOptions& options, int argc, char** argv,
                 int& exit_code);

// The platform's secure value storage for a profile: the OS keyring where one answers within a
// short time, else the key file store in `profile_dir`/secure-storage. HALVANE_SECURE_STORAGE=file
// forces the key file store.
std::unique_ptr<SecureValueStore> open_secure_value_store(const std::filesystem::path& profile_dir);

}  // namespace halvane::shell
