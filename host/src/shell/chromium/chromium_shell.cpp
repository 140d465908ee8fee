// Linux shell: Debian's Chromium as the engine, run over a private DevTools pipe in an app window of
// its own profile. Content of the application's origin is answered from the content table by
// request interception; the page script and the bridge go through the DevTools protocol.
#include <fcntl.h>
#include <glib-unix.h>
#include <glib.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "../../core/backdrop.h"
#include "../../core/base64.h"
#include "../../core/desktop_host.h"
#include "../../core/page_script.h"
#include "../../core/request_policy.h"
#include "../linux/x11_window.h"
#include "../shell.h"
#include "engine_options.h"

// The process environment, handed unchanged to the engine by posix_spawn in DevToolsPipe::start.
extern char** environ;

namespace halvane::shell {

namespace {

// Name of the page function that Runtime.addBinding creates; the bootstrap script posts through
// it, and on_binding ignores binding calls under any other name.
constexpr const char* kBinding = "__halvane_host_post";
// Transparent page areas show this colour: the engine's window itself is opaque (the page shell's
// own first colour, so nothing flashes between the placeholder, the page and its theme).
constexpr Rgba kOpaqueBase{10, 10, 10, 255};
// Limit on the unterminated remainder kept in DevToolsPipe's read buffer: 64u << 20 is 64 MiB. A
// partial message larger than that is thrown away.
constexpr size_t kMaxMessage = 64u << 20;

// Builds a per-run prefix from four random_device draws, each printed as 8 hex digits (buf holds 8
// plus the NUL), giving 32 hex characters and a ':' (33 in all). on_binding drops every payload
// that does not start with it.
std::string random_token() {
  std::random_device rd;
  std::string out;
  char buf[9];
  for (int i = 0; i < 4; ++i) {
    std::snprintf(buf, sizeof buf, "%08x", static_cast<unsigned>(rd()));
    out += buf;
  }
  return out + ":";
}

// Blends a colour with 0..1 channels and opacity a over kOpaqueBase, always giving an opaque
// result; the +0.5 rounds before truncation. Example: c=1, a=0.5 gives 127.5 + 5 + 0.5 = 133; a=0
// gives the base channel; a=1 gives c*255 rounded.
Rgba over_base(double r, double g, double b, double a) {
  auto mix = [a](double c, uint8_t base) { return static_cast<uint8_t>(c * 255.0 * a + base * (1.0 - a) + 0.5); };
  return {mix(r, kOpaqueBase.red), mix(g, kOpaqueBase.green), mix(b, kOpaqueBase.blue), 255};
}

// Opens an address in the user's browser: xdg-open with the address as its only argument, no shell.
void open_externally(const std::string& url) {
  // Addresses that is_external_link rejects are dropped silently.
  if (!is_external_link(url)) return;
  // The address is passed to exec as a single argument, so no shell ever interprets its
  // characters.
  gchar* argv[] = {const_cast<gchar*>("xdg-open"), const_cast<gchar*>(url.c_str()), nullptr};
  GError* error = nullptr;
  // Fire-and-forget: G_SPAWN_DO_NOT_REAP_CHILD is not set, so GLib reaps the child, and its output
  // goes to /dev/null. A failure to spawn is only logged.
  if (!g_spawn_async(nullptr, argv, nullptr,
                     GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_STDOUT_TO_DEV_NULL | G_SPAWN_STDERR_TO_DEV_NULL),
                     nullptr, nullptr, nullptr, &error)) {
    std::fprintf(stderr, "halvane: could not open a link: %s\n", error->message);
    g_error_free(error);
  }
}

// The DevTools protocol over the engine's pipe: NUL-terminated JSON messages both ways.
class DevToolsPipe {
 public:
  using Reply = std::function<void(const Json& result, const Json* error)>;
  using Event = std::function<void(const std::string& method, const Json& params, const std::string& session)>;

  // Only closes the descriptors and removes the watch. It neither waits for the engine nor ends
  // it; stop() does that.
  ~DevToolsPipe() { close_fds(); }

  // Spawns the engine with two close-on-exec pipes: the engine reads commands on fd 3 and writes
  // replies on fd 4. adddup2 clears close-on-exec on those duplicates, so only fds 0 to 4 are set
  // up for the child.
  Status start(const std::vector<std::string>& args, bool quiet) {
    int commands[2], replies[2];
    if (pipe2(commands, O_CLOEXEC) != 0) return std::string("pipe: ") + std::strerror(errno);
    if (pipe2(replies, O_CLOEXEC) != 0) {
      ::close(commands[0]);
      ::close(commands[1]);
      return std::string("pipe: ") + std::strerror(errno);
    }
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    // stdin and stdout go to /dev/null. stderr goes there only when quiet, which run sets unless
    // HALVANE_ENGINE_LOG is present.
    posix_spawn_file_actions_addopen(&files, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&files, 1, "/dev/null", O_WRONLY, 0);
    if (quiet) posix_spawn_file_actions_addopen(&files, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&files, commands[0], 3);
    posix_spawn_file_actions_adddup2(&files, replies[1], 4);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    // posix_spawn does not search PATH, so args[0] must be a path to the executable.
    int err = posix_spawn(&pid_, argv[0], &files, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&files);
    ::close(commands[0]);
    ::close(replies[1]);
    // Set before the error check, so close_fds owns and closes these descriptors in either case.
    write_fd_ = commands[1];
    read_fd_ = replies[0];
    if (err) {
      pid_ = -1;
      return "cannot start the engine " + args[0] + ": " + std::strerror(err);
    }
    // The watch sits on the default main context, so every reply and event callback runs on the
    // thread that runs the GLib loop.
    watch_ = g_unix_fd_add(read_fd_, GIOCondition(G_IO_IN | G_IO_HUP | G_IO_ERR), on_readable, this);
    return std::nullopt;
  }

  pid_t pid() const { return pid_; }
  // True until a write fails, the read side ends, or stop or close_fds runs.
  bool open() const { return write_fd_ >= 0; }

  // `base64_body`, when given, becomes the params' "body" as it is: base64 text needs no JSON
  // escaping, and escaping a whole response body byte by byte costs far more than encoding it.
  void send(const std::string& method, Json params = Json::object(), const std::string& session = {},
            Reply reply = {}, std::string_view base64_body = {}) {
    // With the pipe gone, a reply callback is answered at once with an error and a null result, so
    // code waiting on it does not hang.
    if (write_fd_ < 0) {
      if (reply) {
        Json error = {{"message", "the engine is gone"}};
        reply(nullptr, &error);
      }
      return;
    }
    // Ids start at 1 and only grow; dispatch matches each reply to its callback by this id.
    const int64_t id = next_id_++;
    if (reply) replies_[id] = std::move(reply);
    // error_handler_t::replace substitutes invalid UTF-8 instead of throwing, so a malformed
    // string cannot abort the send.
    auto dump = [](const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); };
    std::string params_text = dump(params.is_object() ? params : Json::object());
    std::string text;
    text.reserve(params_text.size() + base64_body.size() + method.size() + session.size() + 64);
    text += "{\"id\":" + std::to_string(id) + ",\"method\":" + dump(method);
    if (!session.empty()) text += ",\"sessionId\":" + dump(session);
    text += ",\"params\":";
    text += params_text;
    // Splices the body into the already serialized params. Example: {"requestId":"7"} loses its
    // '}' and becomes {"requestId":"7","body":"QUJD"}; for "{}" (size 2) no comma is added, giving
    // {"body":"QUJD"}.
    if (!base64_body.empty()) {
      text.pop_back();  // the params object's closing brace
      if (params_text.size() > 2) text += ',';
      text += "\"body\":\"";
      text += base64_body;
      text += "\"}";
    }
    // The outer brace closes the message, and the NUL that follows separates it from the next one
    // on the pipe.
    text += '}';
    text.push_back('\0');
    size_t off = 0;
    // Loops over partial writes. EINTR retries; any other failure or a zero-length write closes
    // the pipe, which drops this message and makes open() false.
    while (off < text.size()) {
      ssize_t n = ::write(write_fd_, text.data() + off, text.size() - off);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        close_fds();
        return;
      }
      off += static_cast<size_t>(n);
    }
  }

  void on_event(Event e) { event_ = std::move(e); }
  void on_closed(std::function<void()> f) { closed_ = std::move(f); }

  // Asks the engine to close, then waits for it (ends it when it does not go within `timeout_ms`).
  void stop(int timeout_ms) {
    // Nothing to do if the engine never started or has already been reaped.
    if (pid_ <= 0) return;
    // The reply to Browser.close is not awaited; waitpid below observes the exit.
    send("Browser.close");
    // Polls every 20 ms with WNOHANG. A timeout_ms of 5000 allows up to 250 checks, and the
    // calling thread is blocked meanwhile.
    for (int waited = 0; waited < timeout_ms; waited += 20) {
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
      g_usleep(20000);
    }
    // If the engine is still running after the wait, SIGKILL ends it and a blocking waitpid reaps
    // it.
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
    close_fds();
  }

 private:
  // Reads up to 64 KiB per wake-up and dispatches each complete NUL-terminated message. Example: a
  // buffer holding A\0B\0C dispatches A and B, and C waits for the next read.
  static gboolean on_readable(gint fd, GIOCondition, gpointer self_ptr) {
    auto* self = static_cast<DevToolsPipe*>(self_ptr);
    char buf[1 << 16];
    ssize_t n = ::read(fd, buf, sizeof buf);
    // EINTR and EAGAIN are transient, so the watch is kept.
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return G_SOURCE_CONTINUE;
    // End-of-file or an error means the engine is gone. watch_ is zeroed first because returning
    // G_SOURCE_REMOVE already removes the source, and close_fds must not remove it again. closed_
    // then quits run's loop.
    if (n <= 0) {
      self->watch_ = 0;
      self->close_fds();
      if (self->closed_) self->closed_();
      return G_SOURCE_REMOVE;
    }
    self->buffer_.append(buf, static_cast<size_t>(n));
    size_t start = 0, end;
    while ((end = self->buffer_.find('\0', start)) != std::string::npos) {
      self->dispatch(std::string_view(self->buffer_).substr(start, end - start));
      start = end + 1;
    }
    self->buffer_.erase(0, start);
    // A remainder over kMaxMessage that still has no NUL is discarded.
    if (self->buffer_.size() > kMaxMessage) self->buffer_.clear();
    return G_SOURCE_CONTINUE;
  }

  // Parsing with exceptions off yields a discarded value for bad input, which is ignored. A
  // message with an integer id is a reply; any other message with a string method is an event.
  void dispatch(std::string_view text) {
    Json message = Json::parse(text, nullptr, false);
    if (!message.is_object()) return;
    if (auto id = message.find("id"); id != message.end() && id->is_number_integer()) {
      auto it = replies_.find(id->get<int64_t>());
      if (it == replies_.end()) return;
      // The callback is moved out and erased before it runs, so it can send further commands
      // (adding to replies_) without disturbing the iterator.
      Reply reply = std::move(it->second);
      replies_.erase(it);
      // A protocol error passes the error object with a null result. Otherwise the result defaults
      // to {} when absent.
      if (auto error = message.find("error"); error != message.end()) {
        reply(nullptr, &*error);
      } else {
        reply(message.value("result", Json::object()), nullptr);
      }
      return;
    }
    if (!event_ || !message.contains("method") || !message["method"].is_string()) return;
    // Events from an attached target carry its sessionId; browser-level events have none, which
    // gives an empty string.
    std::string session = message.value("sessionId", std::string());
    event_(message["method"].get<std::string>(), message.value("params", Json::object()), session);
  }

  // Repeatable: each field is reset to its "none" value, so calls from send, stop, on_readable and
  // the destructor never close anything twice.
  void close_fds() {
    if (watch_) g_source_remove(watch_);
    watch_ = 0;
    if (write_fd_ >= 0) ::close(write_fd_);
    if (read_fd_ >= 0) ::close(read_fd_);
    write_fd_ = read_fd_ = -1;
  }

  pid_t pid_ = -1;
  int write_fd_ = -1, read_fd_ = -1;
  // GLib source id of the read watch; 0 when there is none.
  guint watch_ = 0;
  int64_t next_id_ = 1;
  // Bytes read that do not yet end in a NUL.
  std::string buffer_;
  // Pending reply callbacks by command id; each is erased when its reply arrives.
  std::map<int64_t, Reply> replies_;
  Event event_;
  std::function<void()> closed_;
};

class ChromiumApp;

// The one main window. Commands go to the engine through ChromiumApp's page session or
// browser-level calls; focus, visibility, title and size come from the X11 window once find_window
// has attached it.
class EngineWindow final : public Window {
 public:
  EngineWindow(ChromiumApp& app, const WindowConfig& config) : app_(app), config_(config) {}

  std::string label() const override { return config_.label; }
  Status set_background_color(Rgba color) override;
  Status set_webview_background_color(Rgba color) override;
  Status eval(const std::string& script) override;
  Status show() override;
  Status set_focus() override;
  void apply_theme(const std::string& theme) override;

  // Without an X11 window (a Wayland-only session, or before find_window succeeds) these report
  // not visible, not focused, an empty title and 0x0.
  bool is_visible() const override { return x11_ && x11_->mapped(); }
  bool is_focused() const override { return x11_ && x11_->focused(); }
  std::string title() const override { return x11_ ? x11_->title() : ""; }
  double scale_factor() const override { return 1.0; }
  std::pair<int, int> inner_size() const override { return x11_ ? x11_->size() : std::pair<int, int>{0, 0}; }

  // Pushes the stored backdrop's blur hint at once, because apply_theme may have run before the
  // window was found.
  void attach_x11(X11Window* x11) {
    x11_ = x11;
    x11_->set_blur_hint(backdrop_.tinted);
  }
  void set_window_id(int64_t id) { window_id_ = id; }
  void apply_base_color();

 private:
  ChromiumApp& app_;
  WindowConfig config_;
  X11Window* x11_ = nullptr;
  // The engine's browser window id from Browser.getWindowForTarget. It is -1 until known, and
  // show() does nothing while it is.
  int64_t window_id_ = -1;
  // The last colour from either background setter. It starts fully transparent, which over_base
  // turns into kOpaqueBase.
  Rgba page_background_{0, 0, 0, 0};
  LinuxBackdrop backdrop_;
};

// Owns the engine process, the DevTools pipe, the bridge and the single window, and drives them
// from a GLib main loop on the thread that calls run. The bridge may ask for scripts from any
// thread; run_script moves them to the main context.
class ChromiumApp final : public App {
 public:
  ChromiumApp(Builder& builder, const HostConfig& config, const RunOptions& options)
      : builder_(builder), config_(config), options_(options),
        bridge_(config.access, [this](const std::string& script) { run_script(script); }) {}

  Window* window(std::string_view label) override {
    // Only the main window exists, and only once a DevTools session is attached and the pipe is
    // open.
    return main_ && attached() && main_->label() == label ? main_.get() : nullptr;
  }
  const HostConfig& config() const override { return config_; }
  std::string runtime_version() const override { return engine_version_; }
  // May be called from other threads; main's installed callback calls it from the updater's
  // worker. The code is stored atomically, and the loop is quit through the default main context.
  void exit(int code) override {
    exit_code_ = code;
    g_main_context_invoke(nullptr, [](gpointer loop) -> gboolean {
      g_main_loop_quit(static_cast<GMainLoop*>(loop));
      return G_SOURCE_REMOVE;
    }, loop_);
  }
  // Runs on_exit and stops the engine, then replaces this process image with the same executable
  // and the saved arguments. execv returns only on failure, which is only reported.
  void restart() override {
    if (builder_.on_exit) builder_.on_exit();
    pipe_.stop(5000);
    std::vector<char*> argv;
    for (auto& a : argv_) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv("/proc/self/exe", argv.data());
    std::perror("restart");
  }

  // Copied into owned strings because restart needs mutable char* to rebuild an argv array for
  // execv.
  void set_argv(int argc, char** argv) {
    for (int i = 0; i < argc; ++i) argv_.emplace_back(argv[i]);
  }

  // Order matters. Commands are registered before the engine starts, the loop exists before the
  // pipe callbacks can quit it, and the page is attached only from on_event once discovery reports
  // it.
  Status run(int& exit_code) {
    // The X window gives focus changes and the blur hint; a Wayland-only session runs without them.
    x11_ = X11Window::open();
    // An X display may be missing only when WAYLAND_DISPLAY is set.
    if (!x11_ && !std::getenv("WAYLAND_DISPLAY")) return "cannot open the display";
    const WindowConfig* wc = config_.window(kMainWindow);
    if (!wc) return "the configuration has no main window";

    shell_queries_plugin().install(bridge_, *this);
    for (auto& p : builder_.plugins) p.install(bridge_, *this);
    if (builder_.commands) builder_.commands(bridge_, *this);

    main_ = std::make_unique<EngineWindow>(*this, *wc);
    EngineOptions engine;
    engine.executable = engine_executable();
    engine.profile_dir = options_.profile_dir;
    engine.width = wc->width;
    engine.height = wc->height;
    engine.automation = options_.automation;
    engine.run_as_root = geteuid() == 0;
    engine.gpu_device = has_gpu_device();
    // The profile is prepared before the engine is spawned; a failure returns before any loop
    // exists.
    if (auto err = prepare_engine_profile(engine.profile_dir)) return *err;

    loop_ = g_main_loop_new(nullptr, FALSE);
    pipe_.on_event([this](const std::string& m, const Json& p, const std::string& s) { on_event(m, p, s); });
    pipe_.on_closed([this] { g_main_loop_quit(loop_); });
    if (auto err = pipe_.start(engine_arguments(engine), std::getenv("HALVANE_ENGINE_LOG") == nullptr)) return *err;
    if (x11_) {
      g_unix_fd_add(x11_->connection_fd(), G_IO_IN, on_x11, this);
      // find_window is retried every 50 ms until it returns G_SOURCE_REMOVE.
      g_timeout_add(50, find_window, this);
    }
    // SIGUSR1 releases a held first load. SIGTERM and SIGINT only quit the loop, so the shutdown
    // below still runs.
    g_unix_signal_add(SIGUSR1, on_first_load_signal, this);
    g_unix_signal_add(SIGTERM, on_terminate, this);
    g_unix_signal_add(SIGINT, on_terminate, this);

    // engine_version_ keeps "Chromium" when the reply fails or has no product.
    pipe_.send("Browser.getVersion", Json::object(), {}, [this](const Json& r, const Json*) {
      if (r.is_object()) engine_version_ = r.value("product", std::string("Chromium"));
    });
    // Discovery produces the Target.targetCreated events that on_event uses to pick the page and
    // attach.
    pipe_.send("Target.setDiscoverTargets", {{"discover", true}});
    // Blocks until a quit: exit, end of the pipe, the main target destroyed, a set-up failure, or
    // a signal.
    g_main_loop_run(loop_);

    // on_exit runs before the engine is stopped; main's hook stops the updater and the worker
    // threads there.
    if (builder_.on_exit) builder_.on_exit();
    pipe_.stop(5000);
    g_main_loop_unref(loop_);
    loop_ = nullptr;
    // A set-up failure forces exit code 1 and becomes the returned error, which main reports
    // before exiting with 1.
    exit_code = setup_error_ ? 1 : exit_code_.load();
    if (setup_error_) return setup_error_;
    // Ending without ever seeing a page target counts as a failure.
    if (!target_seen_) return std::string("the engine ended before its window opened");
    return std::nullopt;
  }

  // Every window operation checks this before talking to the page.
  bool attached() const { return !session_.empty() && pipe_.open(); }
  // Before attachment, commands and their reply callbacks are dropped silently.
  void page(const std::string& method, Json params = Json::object(), DevToolsPipe::Reply reply = {}) {
    if (!session_.empty()) pipe_.send(method, std::move(params), session_, std::move(reply));
  }
  void browser(const std::string& method, Json params = Json::object(), DevToolsPipe::Reply reply = {}) {
    pipe_.send(method, std::move(params), {}, std::move(reply));
  }

 private:
  static std::string engine_executable() {
    if (const char* e = std::getenv("HALVANE_ENGINE"); e && *e) return e;
    return kDefaultEngine;
  }

  // The job lives on the heap. g_main_context_invoke_full runs it at once when this thread owns
  // the default context, and queues it otherwise. The destroy notify deletes the pair afterwards,
  // or when the source is dropped.
  void run_script(const std::string& script) {
    auto* job = new std::pair<ChromiumApp*, std::string>(this, script);
    g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, [](gpointer p) -> gboolean {
      auto* j = static_cast<std::pair<ChromiumApp*, std::string>*>(p);
      if (j->first->main_) (void)j->first->main_->eval(j->second);
      return G_SOURCE_REMOVE;
    }, job, [](gpointer p) { delete static_cast<std::pair<ChromiumApp*, std::string>*>(p); });
  }

  void on_event(const std::string& method, const Json& params, const std::string& session) {
    // The first page target without an opener becomes the main target and is attached once. Any
    // later page target is closed as soon as it is created.
    if (method == "Target.targetCreated" || method == "Target.targetInfoChanged") {
      const Json& info = params.value("targetInfo", Json::object());
      if (info.value("type", "") != "page") return;
      std::string id = info.value("targetId", "");
      if (main_target_.empty() && info.value("openerId", "").empty()) {
        main_target_ = id;
        target_seen_ = true;
        attach();
      } else if (id != main_target_ && method == "Target.targetCreated") {
        // Pages never open windows inside the host (Page.windowOpen sends web links to the browser).
        browser("Target.closeTarget", {{"targetId", id}});
      }
      return;
    }
    // Losing the main target ends the run.
    if (method == "Target.targetDestroyed" && params.value("targetId", "") == main_target_) {
      g_main_loop_quit(loop_);
      return;
    }
    // From here on, only events of the main target's session count.
    if (session.empty() || session != session_) return;
    if (method == "Fetch.requestPaused") return on_request(params);
    if (method == "Runtime.bindingCalled") return on_binding(params);
    if (method == "Runtime.executionContextCreated") {
      const Json& c = params.value("context", Json::object());
      const Json& aux = c.value("auxData", Json::object());
      // A context is the application's own only when it is the main frame's default context at
      // kAppOrigin. Isolated worlds, subframes and other origins are recorded as false.
      bool app = c.value("origin", "") == kAppOrigin && aux.value("frameId", "") == main_target_ &&
                 aux.value("isDefault", false);
      // A missing id maps to 0.
      contexts_[c.value("id", int64_t{0})] = app;
      return;
    }
    if (method == "Runtime.executionContextDestroyed") {
      contexts_.erase(params.value("executionContextId", int64_t{0}));
      return;
    }
    if (method == "Runtime.executionContextsCleared") {
      contexts_.clear();
      return;
    }
    if (method == "Page.windowOpen") return open_externally(params.value("url", ""));
    if (method == "Page.frameNavigated") {
      const Json& frame = params.value("frame", Json::object());
      // Only the top-level frame's URL is kept; on load it decides whether the document belongs to
      // the application.
      if (frame.value("id", "") == main_target_ && !frame.contains("parentId")) document_url_ = frame.value("url", "");
      return;
    }
    // Page-load hooks fire only after the entry page was requested. The "ameDocument" substring
    // skips same-document navigation types, matching either capitalisation of their first letter.
    if (!navigated_ || !builder_.on_page_load) return;
    // A new document starting to load in the window (not a history change within the page).
    if (method == "Page.frameStartedNavigating" && params.value("frameId", "") == main_target_ &&
        params.value("navigationType", "").find("ameDocument") == std::string::npos) {
      builder_.on_page_load(*this, *main_, PageLoadEvent::Started);
    } else if (method == "Page.loadEventFired") {
      // The placeholder may finish loading after the entry page was asked for: only the
      // application's documents count.
      if (!path_in_origin(kAppOrigin, document_url_)) return;
      builder_.on_page_load(*this, *main_, PageLoadEvent::Finished);
      // With HALVANE_REPORT_FIRST_LOAD set, the first finished load prints one line, flushed at
      // once so a reader of stdout sees it immediately.
      if (options_.report_first_load && !first_load_reported_) {
        first_load_reported_ = true;
        std::printf("first-load-finished %s\n", document_url_.c_str());
        std::fflush(stdout);
      }
    }
  }

  // The page target exists: bridge, page script and request interception go in before the
  // application's entry page is loaded into it.
  void attach() {
    // With flatten, session messages share this pipe and carry a sessionId, which is how page()
    // and on_event tell them apart.
    browser("Target.attachToTarget", {{"targetId", main_target_}, {"flatten", true}}, [this](const Json& r, const Json* e) {
      if (e) return fail_setup("cannot attach to the engine's window: " + e->value("message", std::string()));
      session_ = r.value("sessionId", "");
      // The entry page is loaded only once the engine has confirmed every one of these (the
      // renderer applies some of them on its own time, and the page must not run before).
      auto pending = std::make_shared<int>(0);
      // pending counts the seven set-up commands still unconfirmed, and ready() runs when it
      // reaches 0. Replies are handled only in a later on_readable call, so the count cannot reach
      // 0 before all seven are sent. Each failure calls fail_setup.
      auto done = [this, pending](const Json&, const Json* error) {
        if (error) return fail_setup("the engine refused the window set-up: " + error->value("message", std::string()));
        if (--*pending == 0) ready();
      };
      // Captures by reference; it is used only within this callback.
      auto step = [&](const std::string& method, Json params = Json::object()) {
        ++*pending;
        page(method, std::move(params), done);
      };
      step("Page.enable");
      step("Runtime.enable");
      step("Runtime.addBinding", {{"name", kBinding}});
      // The bootstrap script gets message_token_ and kBinding, so each of its posts carries the
      // token that on_binding checks.
      step("Page.addScriptToEvaluateOnNewDocument", {{"source", bridge_bootstrap_script(message_token_, kBinding, kAppOrigin)}});
      // Everything of the application's origin, and every document and script of any origin
      // (refused unless the policy allows them).
      step("Fetch.enable", {{"patterns", Json::array({{{"urlPattern", std::string(kAppOrigin) + "/*"}},
                                                      {{"resourceType", "Document"}},
                                                      {{"resourceType", "Script"}}})}});
      // Camera and microphone for the application's own pages (calls); nothing for anyone else.
      ++*pending;
      browser("Browser.grantPermissions",
              {{"origin", kAppOrigin}, {"permissions", Json::array({"audioCapture", "videoCapture"})}}, done);
      ++*pending;
      // An error here is ignored: window_id_ stays -1 and done is still called without an error,
      // so set-up does not fail because of it.
      browser("Browser.getWindowForTarget", {{"targetId", main_target_}}, [this, done](const Json& w, const Json*) {
        if (w.is_object()) main_->set_window_id(w.value("windowId", int64_t{-1}));
        done(w, nullptr);
      });
    });
  }

  // The setup hook runs after the engine confirmed set-up and before the entry page loads; an
  // error it returns ends the run.
  void ready() {
    if (builder_.setup) {
      if (auto err = builder_.setup(*this)) return fail_setup("Failed to setup app: " + *err);
    }
    ready_ = true;
    // While hold_first_load is set, navigation waits for SIGUSR1.
    if (!options_.hold_first_load) load_entry_page();
  }

  // Guarded to navigate at most once and only after ready(); ready() and the SIGUSR1 handler both
  // call it, in either order.
  void load_entry_page() {
    if (!ready_ || navigated_) return;
    navigated_ = true;
    // run already checked that the main window is present in the configuration.
    page("Page.navigate", {{"url", std::string(kAppOrigin) + "/" + config_.window(kMainWindow)->page}});
  }

  // Keeps the message for run to return, then quits the loop. A later failure overwrites the
  // earlier message.
  void fail_setup(std::string error) {
    setup_error_ = std::move(error);
    g_main_loop_quit(loop_);
  }

  // The resource type gives the request kind, and the frame id tells whether it came from the main
  // frame; decide_request chooses the answer.
  void on_request(const Json& params) {
    const std::string id = params.value("requestId", "");
    const Json& request = params.value("request", Json::object());
    const std::string url = request.value("url", "");
    const std::string type = params.value("resourceType", "");
    PageRequest req{url, type == "Document" ? RequestKind::Navigation : type == "Script" ? RequestKind::Script
                                                                                          : RequestKind::Other,
                    params.value("frameId", "") == main_target_};
    switch (decide_request(kAppOrigin, req)) {
      case RequestAction::ServeContent:
        return serve(id, url, request.value("method", ""));
      case RequestAction::Allow:
        return page("Fetch.continueRequest", {{"requestId", id}});
      case RequestAction::OpenExternally:
        // The address goes to the user's browser, and the request is then failed the same way as
        // Block.
        open_externally(url);
        [[fallthrough]];
      case RequestAction::Block:
        // An aborted navigation leaves the current page in place (no error page).
        return page("Fetch.failRequest", {{"requestId", id},
                                          {"errorReason", req.kind == RequestKind::Navigation ? "Aborted" : "BlockedByClient"}});
    }
  }

  void serve(const std::string& id, const std::string& url, const std::string& method) {
    // The headers are fixed. The body travels base64-encoded through send's spliced field, so it
    // needs no JSON escaping.
    auto respond = [&](int code, const char* type, const std::string& body) {
      Json headers = Json::array({{{"name", "Content-Type"}, {"value", type}},
                                  {{"name", "Cache-Control"}, {"value", "no-cache"}},
                                  {{"name", "X-Content-Type-Options"}, {"value", "nosniff"}}});
      // A response is dropped once the session is gone.
      if (session_.empty()) return;
      pipe_.send("Fetch.fulfillRequest", {{"requestId", id}, {"responseCode", code}, {"responseHeaders", headers}},
                 session_, {}, base64_encode(body));
    };
    // Only GET and HEAD are answered from the table.
    if (method != "GET" && method != "HEAD") return respond(405, "text/plain; charset=utf-8", "method not allowed");
    auto path = path_in_origin(kAppOrigin, url);
    // A URL outside the origin, or a path that maps to no key, ends as 404.
    auto key = path ? request_path_to_key(*path) : std::nullopt;
    const ContentTable& table = *config_.content;
    const ContentEntry* entry = key ? table.lookup(*key) : nullptr;
    if (!entry) return respond(404, "text/plain; charset=utf-8", "not found");
    auto bytes = table.read(*entry);
    if (!bytes) return respond(500, "text/plain; charset=utf-8", "corrupt embedded content");
    // HEAD gets the same status and headers with an empty body.
    respond(200, entry->content_type, method == "HEAD" ? std::string() : *bytes);
  }

  void on_binding(const Json& params) {
    if (params.value("name", "") != kBinding || !main_) return;
    std::string text = params.value("payload", "");
    std::string_view message(text);
    // Not posted by the bridge script: dropped without a reply.
    if (message.substr(0, message_token_.size()) != message_token_) return;
    message.remove_prefix(message_token_.size());
    // Trust is decided per execution context. Payloads from unknown contexts, or from ones
    // recorded as false, reach the bridge untrusted.
    auto it = contexts_.find(params.value("executionContextId", int64_t{0}));
    bool trusted = it != contexts_.end() && it->second;
    bridge_.handle_message(main_->label(), message, trusted);
  }

  // Focus changes reach the hook only while the window is attached.
  static gboolean on_x11(gint, GIOCondition, gpointer self_ptr) {
    auto* self = static_cast<ChromiumApp*>(self_ptr);
    self->x11_->dispatch([self](bool focused) {
      if (self->main_ && self->builder_.on_window_event && self->attached()) {
        self->builder_.on_window_event(*self, *self->main_, focused ? WindowEvent::Focused : WindowEvent::Unfocused);
      }
    });
    return G_SOURCE_CONTINUE;
  }

  // Stops polling once the pipe closes.
  static gboolean find_window(gpointer self_ptr) {
    auto* self = static_cast<ChromiumApp*>(self_ptr);
    if (!self->pipe_.open()) return G_SOURCE_REMOVE;
    if (!self->x11_->find(self->pipe_.pid(), kWindowClass)) return G_SOURCE_CONTINUE;
    self->main_->attach_x11(self->x11_.get());
    return G_SOURCE_REMOVE;
  }

  // Clears the hold. If set-up is not ready yet, this call does nothing, and ready() later
  // navigates because the hold is off.
  static gboolean on_first_load_signal(gpointer self_ptr) {
    auto* self = static_cast<ChromiumApp*>(self_ptr);
    self->options_.hold_first_load = false;
    self->load_entry_page();
    return G_SOURCE_CONTINUE;
  }

  // Returns CONTINUE so a repeated signal is still caught. Quitting lets run finish its normal
  // shutdown.
  static gboolean on_terminate(gpointer self_ptr) {
    auto* self = static_cast<ChromiumApp*>(self_ptr);
    g_main_loop_quit(self->loop_);
    return G_SOURCE_CONTINUE;
  }

  friend class EngineWindow;
  Builder& builder_;
  // A reference, so the HostConfig must outlive the app.
  const HostConfig& config_;
  RunOptions options_;
  Bridge bridge_;
  DevToolsPipe pipe_;
  std::unique_ptr<X11Window> x11_;
  std::unique_ptr<EngineWindow> main_;
  GMainLoop* loop_ = nullptr;
  std::vector<std::string> argv_;
  // Atomic because exit may store it from another thread.
  std::atomic<int> exit_code_{0};
  std::string engine_version_ = "Chromium";
  std::string main_target_, session_;
  std::string document_url_;  // of the window's current document
  std::map<int64_t, bool> contexts_;  // execution context -> the application's own page
  bool target_seen_ = false, ready_ = false, navigated_ = false, first_load_reported_ = false;
  std::optional<std::string> setup_error_;
  // Created once per app; the bootstrap script and on_binding must see the same value.
  std::string message_token_ = random_token();
};

// Both setters store the colour and re-apply it. The colour shows only while the theme's backdrop
// is not tinted.
Status EngineWindow::set_background_color(Rgba color) {
  if (!app_.attached()) return "window is gone";
  // The engine's window is opaque: the colour shows where the page is transparent.
  page_background_ = color;
  apply_base_color();
  return std::nullopt;
}

Status EngineWindow::set_webview_background_color(Rgba color) {
  if (!app_.attached()) return "webview is gone";
  page_background_ = color;
  apply_base_color();
  return std::nullopt;
}

// A tinted backdrop wins over the page colour. Either way the colour is blended over kOpaqueBase
// and sent with alpha 1. Example: page colour (255,0,0,128) gives a≈0.502, red 128.0+4.98+0.5 →
// 133, green and blue 4.98+0.5 → 5.
void EngineWindow::apply_base_color() {
  Rgba c = backdrop_.tinted ? over_base(backdrop_.red, backdrop_.green, backdrop_.blue, backdrop_.alpha)
                            : over_base(page_background_.red / 255.0, page_background_.green / 255.0,
                                        page_background_.blue / 255.0, page_background_.alpha / 255.0);
  app_.page("Emulation.setDefaultBackgroundColorOverride",
            {{"color", {{"r", c.red}, {"g", c.green}, {"b", c.blue}, {"a", 1}}}});
}

// Fire-and-forget: no reply is awaited, and silent keeps exceptions from being reported, so script
// errors never come back to the caller.
Status EngineWindow::eval(const std::string& script) {
  if (!app_.attached()) return "webview is gone";
  app_.page("Runtime.evaluate", {{"expression", script}, {"silent", true}});
  return std::nullopt;
}

Status EngineWindow::show() {
  if (!app_.attached()) return "window is gone";
  if (window_id_ < 0) return std::nullopt;
  // Only a minimized window is restored: a maximized or full-screen one stays as the user left it.
  app_.browser("Browser.getWindowBounds", {{"windowId", window_id_}}, [this](const Json& r, const Json*) {
    if (r.is_object() && r.value("bounds", Json::object()).value("windowState", "") == "minimized") {
      app_.browser("Browser.setWindowBounds", {{"windowId", window_id_}, {"bounds", {{"windowState", "normal"}}}});
    }
  });
  return std::nullopt;
}

Status EngineWindow::set_focus() {
  if (!app_.attached()) return "window is gone";
  // bringToFront raises the page inside the engine; when an X window is known, activate also asks
  // for window focus.
  app_.page("Page.bringToFront");
  if (x11_) x11_->activate();
  return std::nullopt;
}

// May run before attachment or before the X window exists; attach_x11 and later colour changes
// pick up the stored backdrop.
void EngineWindow::apply_theme(const std::string& theme) {
  backdrop_ = linux_backdrop_for(theme);
  if (x11_) x11_->set_blur_hint(backdrop_.tinted);
  if (app_.attached()) apply_base_color();
}

}  // namespace

// The app lives on this stack frame, so it and its pipe are destroyed once run returns, after the
// engine was stopped inside run.
Status run_shell(Builder& builder, const HostConfig& config, const RunOptions& options, int argc, char** argv,
                 int& exit_code) {
  ChromiumApp app(builder, config, options);
  app.set_argv(argc, argv);
  return app.run(exit_code);
}

}  // namespace halvane::shell
