// Linux shell: GTK 3 window, WebKitGTK 4.1 webview, content served on halvane://localhost.
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <libsoup/soup.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "../../core/backdrop.h"
#include "../../core/desktop_host.h"
#include "../../core/page_script.h"
#include "../shell.h"
#include "x11_blur_hint.h"

namespace halvane::shell {

namespace {

// URI scheme registered on the web context in create_context; every request for it is answered
// from the embedded content table by on_scheme_request.
constexpr const char* kScheme = "halvane";
// The only scheme-and-host pair that counts as the application: it is served, it gets the bridge
// bootstrap script, its messages are trusted and it may use camera and microphone.
constexpr const char* kOrigin = "halvane://localhost";
// Must match the detail of the "script-message-received::halvane" signal connected in run, or
// messages would never reach on_script_message.
constexpr const char* kMessageHandler = "halvane";

bool is_app_origin(const char* uri) {
  if (!uri) return false;
  const size_t n = std::strlen(kOrigin);
  return std::strncmp(uri, kOrigin, n) == 0 && (uri[n] == '/' || uri[n] == '\0');
}

class GtkApp;

// Four 32-bit draws, each printed as 8 hex digits, give 32 hex characters plus ':' (33 in all).
// The token is handed to the bootstrap script, and on_script_message drops every message that does
// not start with it.
std::string random_token() {
  std::random_device rd;
  std::string out;
  // Room for 8 hex digits and the terminating NUL that snprintf writes.
  char buf[9];
  for (int i = 0; i < 4; ++i) {
    std::snprintf(buf, sizeof buf, "%08x", static_cast<unsigned>(rd()));
    out += buf;
  }
  return out + ":";
}

// The single top-level window with its webview. The constructor leaves it realized but hidden;
// each Status method returns std::nullopt on success or an error text once the widget it needs is
// gone.
class GtkMainWindow final : public Window {
 public:
  GtkMainWindow(GtkApp& app, const WindowConfig& config, WebKitWebContext* context, WebKitUserContentManager* content,
                bool automation);
  ~GtkMainWindow() override = default;

  std::string label() const override { return config_.label; }

  // Only stores the colour and schedules a redraw; on_draw paints it, and only while the current
  // backdrop is not tinted.
  Status set_background_color(Rgba color) override {
    if (!window_) return "window is gone";
    background_ = color;
    gtk_widget_queue_draw(window_);
    return std::nullopt;
  }

  Status set_webview_background_color(Rgba color) override {
    if (!view_) return "webview is gone";
    // Channels are 0–255 and GDK wants 0–1, so 255 becomes 1.0 and 128 about 0.502.
    GdkRGBA rgba{color.red / 255.0, color.green / 255.0, color.blue / 255.0, color.alpha / 255.0};
    webkit_web_view_set_background_color(view_, &rgba);
    return std::nullopt;
  }

  Status eval(const std::string& script) override {
    if (!view_) return "webview is gone";
    // No cancellable and no callback: the script's result and any exception are never seen, so
    // success only means the view still existed.
    webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
    return std::nullopt;
  }

  Status show() override {
    if (!window_) return "window is gone";
    // Maps the window and the webview inside it; until this call the window exists only in the
    // realized, unmapped state the constructor leaves.
    gtk_widget_show_all(window_);
    return std::nullopt;
  }

  Status set_focus() override {
    if (!window_) return "window is gone";
    gtk_window_present(GTK_WINDOW(window_));
    // Presenting raises the toplevel; the grab then moves keyboard focus into the webview rather
    // than the window itself.
    gtk_widget_grab_focus(GTK_WIDGET(view_));
    return std::nullopt;
  }

  void apply_theme(const std::string& theme) override {
    if (!window_) return;
    // The backdrop decides whether on_draw paints the tint or the plain background, so the redraw
    // is queued after it changes.
    backdrop_ = linux_backdrop_for(theme);
    gtk_widget_queue_draw(window_);
    set_blur_hint(backdrop_.tinted);
  }

  bool is_visible() const override { return window_ && gtk_widget_is_visible(window_); }
  bool is_focused() const override { return window_ && gtk_window_has_toplevel_focus(GTK_WINDOW(window_)); }
  std::string title() const override {
    const char* t = window_ ? gtk_window_get_title(GTK_WINDOW(window_)) : nullptr;
    return t ? t : "";
  }
  // GTK's integer scale factor; 1.0 when the window is gone.
  double scale_factor() const override { return window_ ? gtk_widget_get_scale_factor(window_) : 1.0; }
  std::pair<int, int> inner_size() const override {
    if (!window_) return {0, 0};
    int w = 0, h = 0;
    // GTK reports the size in logical pixels; multiplying by the integer scale gives device
    // pixels, e.g. 720×460 at scale 2 returns 1440×920.
    gtk_window_get_size(GTK_WINDOW(window_), &w, &h);
    int s = gtk_widget_get_scale_factor(window_);
    return {w * s, h * s};
  }

  WebKitWebView* view() const { return view_; }
  GtkWidget* widget() const { return window_; }
  void load_entry_page() {
    std::string uri = std::string(kOrigin) + "/" + config_.page;
    webkit_web_view_load_uri(view_, uri.c_str());
  }

 private:
  // Paints the window behind the (transparent) webview: the background colour, or the tint.
  static gboolean on_draw(GtkWidget*, cairo_t* cr, gpointer self_ptr) {
    auto* self = static_cast<GtkMainWindow*>(self_ptr);
    cairo_save(cr);
    // SOURCE replaces the destination pixels, alpha included, instead of blending, so a
    // transparent colour actually clears a window that has an RGBA visual.
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    if (self->backdrop_.tinted) {
      cairo_set_source_rgba(cr, self->backdrop_.red, self->backdrop_.green, self->backdrop_.blue, self->backdrop_.alpha);
    } else {
      const Rgba& c = self->background_;
      cairo_set_source_rgba(cr, c.red / 255.0, c.green / 255.0, c.blue / 255.0, c.alpha / 255.0);
    }
    cairo_paint(cr);
    cairo_restore(cr);
    // FALSE lets GTK go on drawing the children, so the webview is painted over this backdrop.
    return FALSE;
  }

  // Needs the native GdkWindow, which exists only once the widget is realized.
  void set_blur_hint(bool on) { set_x11_blur_hint(gtk_widget_get_window(window_), on); }

  // Applies the blur hint as soon as the native window exists, so the hint matches whatever
  // backdrop is current at that moment.
  static void on_realize(GtkWidget*, gpointer self_ptr) {
    auto* self = static_cast<GtkMainWindow*>(self_ptr);
    self->set_blur_hint(self->backdrop_.tinted);
  }

  WindowConfig config_;
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  // Fully transparent until set_background_color is called.
  Rgba background_{0, 0, 0, 0};
  LinuxBackdrop backdrop_;
};

// Owns the bridge and the main window and keeps references to the builder and configuration, which
// must outlive it; all GTK callbacks receive this object as their raw user data.
class GtkApp final : public App {
 public:
  GtkApp(Builder& builder, const HostConfig& config, const RunOptions& options)
      : builder_(builder), config_(config), options_(options),
        bridge_(config.access, [this](const std::string& script) { run_script(script); }) {}

  Window* window(std::string_view label) override {
    // Only the main window exists; it is found while its widget is alive and the label matches,
    // otherwise the result is null.
    return main_ && main_->widget() && main_->label() == label ? main_.get() : nullptr;
  }
  const HostConfig& config() const override { return config_; }
  std::string runtime_version() const override {
    return "WebKitGTK " + std::to_string(webkit_get_major_version()) + "." + std::to_string(webkit_get_minor_version()) +
           "." + std::to_string(webkit_get_micro_version());
  }
  // Any thread: the event loop ends on the main thread.
  void exit(int code) override {
    exit_code_ = code;
    // On the thread that owns the default main context this runs at once; from any other thread it
    // is queued there, so gtk_main_quit always runs on the main loop's thread.
    g_main_context_invoke(nullptr, [](gpointer) -> gboolean {
      gtk_main_quit();
      return G_SOURCE_REMOVE;
    }, nullptr);
  }
  void restart() override {
    // execv replaces the process, so the on_exit that run calls after gtk_main would never run; it
    // is called here first.
    if (builder_.on_exit) builder_.on_exit();
    std::vector<char*> argv;
    for (auto& a : argv_) argv.push_back(a.data());
    argv.push_back(nullptr);
    // Re-executes the running binary with the argv saved by set_argv; execv returns only on
    // failure, after which the error is printed and the process keeps running.
    execv("/proc/self/exe", argv.data());
    std::perror("restart");
  }

  Status run(int& exit_code) {
    // Fails before anything else is created when no display can be opened.
    if (!gtk_init_check(nullptr, nullptr)) return "cannot open the display";
    const WindowConfig* wc = config_.window(kMainWindow);
    if (!wc) return "the configuration has no main window";

    // Every registered plugin gets its commands on the bridge, then the application commands.
    shell_queries_plugin().install(bridge_, *this);
    for (auto& p : builder_.plugins) p.install(bridge_, *this);
    if (builder_.commands) builder_.commands(bridge_, *this);

    // Order matters: commands are on the bridge and the bootstrap script is in the content manager
    // before the view exists, so the first page already finds both.
    WebKitWebContext* context = create_context();
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    // Restricts the bootstrap script to pages under the app origin; any other page gets neither
    // the bridge script nor the token.
    const char* allow[] = {"halvane://localhost/*", nullptr};
    std::string bootstrap = bridge_bootstrap_script(message_token_);
    WebKitUserScript* script =
        webkit_user_script_new(bootstrap.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
    // Connected before the handler is registered, so no message can arrive unobserved.
    g_signal_connect(content, "script-message-received::halvane", G_CALLBACK(on_script_message), this);
    webkit_user_content_manager_register_script_message_handler(content, kMessageHandler);

    main_ = std::make_unique<GtkMainWindow>(*this, *wc, context, content, options_.automation);
    g_signal_connect(main_->view(), "load-changed", G_CALLBACK(on_load_changed), this);
    g_signal_connect(main_->widget(), "focus-in-event", G_CALLBACK(on_focus_in), this);
    g_signal_connect(main_->widget(), "focus-out-event", G_CALLBACK(on_focus_out), this);
    g_signal_connect(main_->widget(), "destroy", G_CALLBACK(on_destroy), this);
    g_signal_connect(main_->view(), "permission-request", G_CALLBACK(on_permission_request), this);
    g_signal_connect(main_->view(), "create", G_CALLBACK(on_create), this);

    if (builder_.setup) {
      // A setup error aborts run before the main loop starts, with the text prefixed.
      if (auto err = builder_.setup(*this)) return "Failed to setup app: " + *err;
    }

    if (options_.hold_first_load) {
      // The entry page stays unloaded until SIGUSR1 arrives; the handler runs from the main loop,
      // not from signal context.
      g_unix_signal_add(SIGUSR1, on_first_load, this);
    } else {
      main_->load_entry_page();
    }
    // Blocks until exit(), on_destroy or some other caller quits the loop.
    gtk_main();
    if (builder_.on_exit) builder_.on_exit();
    exit_code = exit_code_;
    return std::nullopt;
  }

  void set_argv(int argc, char** argv) {
    // Copies the arguments into owned strings so restart can build the mutable char* array execv
    // takes.
    for (int i = 0; i < argc; ++i) argv_.emplace_back(argv[i]);
  }

 private:
  WebKitWebContext* create_context() {
    namespace fs = std::filesystem;
    const fs::path profile = options_.profile_dir;
    std::error_code ec;
    // Directory errors are ignored here; WebKit is given the paths whatever the outcome.
    fs::create_directories(profile / "data", ec);
    fs::create_directories(profile / "cache", ec);
    WebKitWebsiteDataManager* data = WEBKIT_WEBSITE_DATA_MANAGER(
        g_object_new(WEBKIT_TYPE_WEBSITE_DATA_MANAGER, "base-data-directory", (profile / "data").c_str(),
                     "base-cache-directory", (profile / "cache").c_str(), nullptr));
    WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
    // The context holds its own reference to the data manager, so this one can be released.
    g_object_unref(data);
    webkit_cookie_manager_set_persistent_storage(webkit_web_context_get_cookie_manager(context),
                                                 (profile / "data" / "cookies.sqlite").c_str(),
                                                 WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);

    // this is passed as user data; the handler reads the content table through it.
    webkit_web_context_register_uri_scheme(context, kScheme, on_scheme_request, this, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
    // Marked secure and CORS-enabled so pages on the custom scheme are treated as a secure context
    // and can make cross-origin requests to it.
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);

    if (options_.automation) {
      // Automation is enabled only when the run options ask for it.
      webkit_web_context_set_automation_allowed(context, TRUE);
      g_signal_connect(context, "automation-started", G_CALLBACK(on_automation_started), this);
    }
    return context;
  }

  void run_script(const std::string& script) {
    // The script is copied into a heap pair so it survives until the main context runs the job;
    // the destroy notify frees the pair after the callback or if the source is dropped.
    auto* job = new std::pair<GtkApp*, std::string>(this, script);
    g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, [](gpointer p) -> gboolean {
      auto* j = static_cast<std::pair<GtkApp*, std::string>*>(p);
      // If the main window has gone in the meantime, the script is silently dropped.
      if (j->first->main_) (void)j->first->main_->eval(j->second);
      return G_SOURCE_REMOVE;
    }, job, [](gpointer p) { delete static_cast<std::pair<GtkApp*, std::string>*>(p); });
  }

  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer self_ptr) {
    auto* self = static_cast<GtkApp*>(self_ptr);
    auto fail = [&](int code, const char* text) {
      GError* err = g_error_new_literal(G_IO_ERROR, code, text);
      webkit_uri_scheme_request_finish_error(request, err);
      g_error_free(err);
    };
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    if (!is_app_origin(uri)) return fail(G_IO_ERROR_NOT_FOUND, "unknown host");
    auto key = request_path_to_key(webkit_uri_scheme_request_get_path(request));
    // Paths that request_path_to_key cannot map to a key are rejected before any lookup.
    if (!key) return fail(G_IO_ERROR_INVALID_ARGUMENT, "invalid path");
    const ContentTable& table = *self->config_.content;
    const ContentEntry* entry = table.lookup(*key);
    if (!entry) return fail(G_IO_ERROR_NOT_FOUND, "not found");
    auto bytes = table.read(*entry);
    if (!bytes) return fail(G_IO_ERROR_FAILED, "corrupt embedded content");

    // The bytes move into a heap string whose lifetime the GBytes controls; the free function
    // deletes it when the last reference goes, so the content is never copied again.
    auto* owned = new std::string(std::move(*bytes));
    GBytes* gbytes = g_bytes_new_with_free_func(owned->data(), owned->size(),
                                                [](gpointer p) { delete static_cast<std::string*>(p); }, owned);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(gbytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(owned->size()));
    webkit_uri_scheme_response_set_status(response, 200, "OK");
    webkit_uri_scheme_response_set_content_type(response, entry->content_type);
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", entry->content_type);
    soup_message_headers_append(headers, "Content-Length", std::to_string(owned->size()).c_str());
    // no-cache makes the engine revalidate on every load instead of reusing an earlier response.
    soup_message_headers_append(headers, "Cache-Control", "no-cache");
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    // The request holds its own references once finished, so the local ones are released.
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(gbytes);
  }

  static void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer self_ptr) {
    auto* self = static_cast<GtkApp*>(self_ptr);
    if (!self->main_) return;
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    // Only string messages are handled; other JavaScript values are ignored.
    if (!jsc_value_is_string(value)) return;
    char* text = jsc_value_to_string(value);
    // text is owned by GLib, so each return path below frees it.
    std::string_view message(text);
    const std::string& token = self->message_token_;
    // Not posted by the bridge script: dropped without a reply (the reply would reach the page's bridge).
    if (message.substr(0, token.size()) != token) return g_free(text);
    message.remove_prefix(token.size());
    // Trust is judged from the view's URI at the moment the message is handled: a page navigated
    // away from the app origin is passed on as untrusted.
    bool trusted = is_app_origin(webkit_web_view_get_uri(self->main_->view()));
    self->bridge_.handle_message(self->main_->label(), message, trusted);
    g_free(text);
  }

  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self_ptr) {
    auto* self = static_cast<GtkApp*>(self_ptr);
    // This early return also skips the first-load report whenever no on_page_load callback is set.
    if (!self->main_ || !self->builder_.on_page_load) return;
    if (event == WEBKIT_LOAD_STARTED) self->builder_.on_page_load(*self, *self->main_, PageLoadEvent::Started);
    if (event == WEBKIT_LOAD_FINISHED) {
      self->builder_.on_page_load(*self, *self->main_, PageLoadEvent::Finished);
      // Printed at most once, and flushed, so a process reading stdout sees the line as soon as
      // the first load finishes.
      if (self->options_.report_first_load && !self->first_load_reported_) {
        self->first_load_reported_ = true;
        std::printf("first-load-finished %s\n", webkit_web_view_get_uri(self->main_->view()));
        std::fflush(stdout);
      }
    }
  }

  static gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer self_ptr) {
    auto* self = static_cast<GtkApp*>(self_ptr);
    if (self->main_ && self->builder_.on_window_event) self->builder_.on_window_event(*self, *self->main_, WindowEvent::Focused);
    // FALSE lets GTK's own focus handling continue.
    return FALSE;
  }

  static gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer self_ptr) {
    auto* self = static_cast<GtkApp*>(self_ptr);
    if (self->main_ && self->builder_.on_window_event) self->builder_.on_window_event(*self, *self->main_, WindowEvent::Unfocused);
    return FALSE;
  }

  static void on_destroy(GtkWidget*, gpointer self_ptr) {
    auto* self = static_cast<GtkApp*>(self_ptr);
    // Deleting the window object makes window() return null and turns every later callback that
    // checks main_ into a no-op.
    self->main_.reset();
    gtk_main_quit();
  }

  // Camera and microphone for the application's own pages (voice calls); everything else is refused.
  static gboolean on_permission_request(WebKitWebView* view, WebKitPermissionRequest* request, gpointer) {
    // Only user-media requests from a page currently on the app origin are allowed; returning TRUE
    // tells WebKit the request has been decided.
    if (WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request) && is_app_origin(webkit_web_view_get_uri(view))) {
      webkit_permission_request_allow(request);
    } else {
      webkit_permission_request_deny(request);
    }
    return TRUE;
  }

  // New windows are not opened inside the host: web links go to the user's browser.
  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer) {
    WebKitURIRequest* req = webkit_navigation_action_get_request(action);
    const char* uri = req ? webkit_uri_request_get_uri(req) : nullptr;
    // Only http, https and mailto links go to the default handler; any other scheme is dropped
    // without notice.
    if (uri && (g_str_has_prefix(uri, "https://") || g_str_has_prefix(uri, "http://") || g_str_has_prefix(uri, "mailto:"))) {
      g_app_info_launch_default_for_uri(uri, nullptr, nullptr);
    }
    // Returning null means no new view is created, so the navigation never opens inside the host.
    return nullptr;
  }

  static gboolean on_first_load(gpointer self_ptr) {
    auto* self = static_cast<GtkApp*>(self_ptr);
    // G_SOURCE_REMOVE below makes the entry page load once, on the first SIGUSR1.
    if (self->main_) self->main_->load_entry_page();
    return G_SOURCE_REMOVE;
  }

  static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer self_ptr) {
    auto* self = static_cast<GtkApp*>(self_ptr);
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, self->config_.identity.product_name.c_str());
    unsigned major = 0, minor = 0, micro = 0;
    // The version is set only if all three parts parse, e.g. "2.4.1" sets 2, 4, 1 while "2.4"
    // leaves it unset.
    if (std::sscanf(self->config_.identity.version.c_str(), "%u.%u.%u", &major, &minor, &micro) == 3) {
      webkit_application_info_set_version(info, major, minor, micro);
    }
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_view), self);
  }

  static WebKitWebView* on_automation_create_view(WebKitAutomationSession*, gpointer self_ptr) {
    auto* self = static_cast<GtkApp*>(self_ptr);
    // Automation sessions drive the existing main view instead of getting a new one; null once the
    // window is gone.
    return self->main_ ? self->main_->view() : nullptr;
  }

  Builder& builder_;
  const HostConfig& config_;
  RunOptions options_;
  Bridge bridge_;
  std::unique_ptr<GtkMainWindow> main_;
  std::vector<std::string> argv_;
  // Atomic because exit() may be called from any thread while run reads the value on the main
  // thread.
  std::atomic<int> exit_code_{0};
  bool first_load_reported_ = false;
  // A fresh token for each GtkApp, generated before run builds the bootstrap script.
  std::string message_token_ = random_token();
};

GtkMainWindow::GtkMainWindow(GtkApp& app, const WindowConfig& config, WebKitWebContext* context,
                             WebKitUserContentManager* content, bool automation)
    : config_(config) {
  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_javascript(settings, config.javascript);
  webkit_settings_set_enable_media_stream(settings, TRUE);
  webkit_settings_set_enable_webrtc(settings, TRUE);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  WebKitFeatureList* features = webkit_settings_get_all_features();
  // Enables the named features by identifier; a name this WebKit build does not list is simply
  // never matched.
  for (gsize i = 0; i < webkit_feature_list_get_length(features); ++i) {
    WebKitFeature* f = webkit_feature_list_get(features, i);
    const char* id = webkit_feature_get_identifier(f);
    for (const char* wanted : {"StorageAPI", "StorageAPIEstimate", "FileSystem", "FileSystemWritableStream", "AccessHandle"}) {
      if (std::strcmp(id, wanted) == 0) webkit_settings_set_feature_enabled(settings, f, TRUE);
    }
  }
  webkit_feature_list_unref(features);

  // Every view shares the context, which carries the scheme handler and profile storage, and the
  // content manager, which carries the bootstrap script and message handler.
  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content,
                                       "settings", settings, "is-controlled-by-automation", automation, nullptr));
  // The view keeps its own reference to the settings.
  g_object_unref(settings);

  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* w = GTK_WINDOW(window_);
  gtk_window_set_title(w, config.title.c_str());
  gtk_window_set_default_size(w, config.width, config.height);
  gtk_window_set_resizable(w, config.resizable);
  gtk_window_set_decorated(w, config.decorations);
  gtk_window_set_deletable(w, config.closable);
  gtk_window_set_accept_focus(w, config.focusable);
  gtk_window_set_focus_on_map(w, config.focus);
  gtk_window_set_keep_above(w, config.always_on_top);
  gtk_window_set_keep_below(w, config.always_on_bottom);
  gtk_window_set_skip_taskbar_hint(w, config.skip_taskbar);
  if (config.transparent) {
    GdkScreen* screen = gtk_widget_get_screen(window_);
    // The RGBA visual is used only if the screen offers one; app-paintable makes on_draw's
    // painting replace the theme background.
    if (GdkVisual* rgba = gdk_screen_get_rgba_visual(screen)) gtk_widget_set_visual(window_, rgba);
    gtk_widget_set_app_paintable(window_, TRUE);
  }
  g_signal_connect(window_, "draw", G_CALLBACK(on_draw), this);
  g_signal_connect(window_, "realize", G_CALLBACK(on_realize), this);

  // Window icon: the application icon of the embedded content.
  if (const ContentEntry* icon = app.config().content->find("/icon.png")) {
    if (auto png = app.config().content->read(*icon)) {
      GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
      // Both write and close must succeed before the pixbuf is complete; the window takes its own
      // reference before the loader is released.
      if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png->data()), png->size(), nullptr) &&
          gdk_pixbuf_loader_close(loader, nullptr)) {
        gtk_window_set_icon(w, gdk_pixbuf_loader_get_pixbuf(loader));
      }
      g_object_unref(loader);
    }
  }

  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  // Realizing creates the native window, so the blur hint and scale factor work before show().
  gtk_widget_realize(window_);  // native window exists, still unmapped (hidden)
}

}  // namespace

Status run_shell(Builder& builder, const HostConfig& config, const RunOptions& options, int argc, char** argv,
                 int& exit_code) {
  // The app lives on this stack frame for the whole main loop, which keeps the raw this pointers
  // in the GTK callbacks valid until run returns.
  GtkApp app(builder, config, options);
  app.set_argv(argc, argv);
  return app.run(exit_code);
}

}  // namespace halvane::shell
