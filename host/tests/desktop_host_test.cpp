/*
 * Tests the hooks and commands the host runs against its shell window. A fake app and window
 * record each request as a string in one shared log, so the tests can check order as well as
 * content. The fake's step records a name first, then fails only if that name equals fail_step.
 * The fake eval and colour setters log a marked name for anything other than the host page script
 * or a default Rgba. The file also covers the theme state, the bridge plugins, and the host config
 * built on a large-stack thread.
 */
#include <gtest/gtest.h>
#include <pthread.h>

#include <future>
#include <string>
#include <vector>

#include "core/config.h"
#include "core/desktop_host.h"
#include "core/minisign.h"
#include "core/page_script.h"
#include "core/updater.h"

namespace halvane {
namespace {

// A shell that records what the host asks of its window, in order.
struct FakeWindow : shell::Window {
  // Points at the owning FakeApp's log, so window steps and app calls such as exit share one
  // ordered list.
  std::vector<std::string>* log;
  // Empty by default, which matches no step name, so nothing fails.
  std::string fail_step;
  explicit FakeWindow(std::vector<std::string>* l) : log(l) {}
  // Logs before it checks fail_step, so a failing step still appears in the log.
  shell::Status step(const std::string& name) {
    log->push_back(name);
    if (name == fail_step) return name + " failed";
    return std::nullopt;
  }
  std::string label() const override { return "main"; }
  // Any colour other than a default Rgba logs with a trailing "?", so a wrong colour changes the
  // expected log.
  shell::Status set_background_color(Rgba c) override { return step(c == Rgba{} ? "window-bg" : "window-bg?"); }
  shell::Status set_webview_background_color(Rgba c) override { return step(c == Rgba{} ? "webview-bg" : "webview-bg?"); }
  shell::Status eval(const std::string& script) override { return step(script == host_page_script() ? "page-script" : "eval?"); }
  shell::Status show() override { return step("show"); }
  shell::Status set_focus() override { return step("focus"); }
  // Returns nothing, so a theme cannot fail; the theme name is logged after the prefix.
  void apply_theme(const std::string& theme) override { log->push_back("theme:" + theme); }
  bool is_visible() const override { return false; }
  bool is_focused() const override { return false; }
  std::string title() const override { return "Halvane"; }
  double scale_factor() const override { return 1; }
  std::pair<int, int> inner_size() const override { return {1440, 920}; }
};

// window() returns the fake window only for the label "main" and only while has_main is set;
// otherwise it returns null, as if there were no window. exit and restart only log, so a test can
// see whether they ran.
struct FakeApp : shell::App {
  std::vector<std::string> log;
  FakeWindow main{&log};
  bool has_main = true;
  HostConfig cfg;
  shell::Window* window(std::string_view label) override { return has_main && label == "main" ? &main : nullptr; }
  const HostConfig& config() const override { return cfg; }
  std::string runtime_version() const override { return "fake"; }
  void exit(int) override { log.push_back("exit"); }
  void restart() override { log.push_back("restart"); }
};

using Log = std::vector<std::string>;

// Setup sets the window colour, then the webview colour, then runs the page script. It stops at
// the first failure and returns its message. With no main window it does nothing and reports no
// error.
TEST(HostHooks, SetupMakesEverythingTransparentThenRunsThePageScript) {
  FakeApp app;
  EXPECT_EQ(setup_hook(app), std::nullopt);
  EXPECT_EQ(app.log, (Log{"window-bg", "webview-bg", "page-script"}));

  FakeApp failing;
  failing.main.fail_step = "webview-bg";
  EXPECT_EQ(setup_hook(failing), "webview-bg failed");
  EXPECT_EQ(failing.log, (Log{"window-bg", "webview-bg"}));

  FakeApp no_window;
  no_window.has_main = false;
  EXPECT_EQ(setup_hook(no_window), std::nullopt);
  EXPECT_TRUE(no_window.log.empty());
}

// Page load repeats the webview colour and the page script, but not the window colour. It then
// applies the stored theme, which reads "default" before any write, and shows and focuses the
// window.
TEST(HostHooks, PageLoadAppliesTheStoredThemeThenShowsAndFocuses) {
  FakeApp app;
  DesktopThemeState state;
  page_load_hook(app, app.main, state);
  EXPECT_EQ(app.log, (Log{"webview-bg", "page-script", "theme:default", "show", "focus"}));

  app.log.clear();
  app.main.fail_step = "page-script";  // failing steps are skipped, the rest still run
  ASSERT_TRUE(state.write("synthwave"));
  page_load_hook(app, app.main, state);
  // Unlike setup, page load goes on past a failing step: page-script is logged as attempted, and
  // the theme, show and focus still follow.
  EXPECT_EQ(app.log, (Log{"webview-bg", "page-script", "theme:synthwave", "show", "focus"}));
}

// Focused applies the theme stored at that time ("default"), and Unfocused applies the value
// written in between. Other applies nothing.
TEST(HostHooks, FocusChangesReapplyTheStoredThemeOtherEventsDoNot) {
  FakeApp app;
  DesktopThemeState state;
  window_event_hook(app, app.main, shell::WindowEvent::Focused, state);
  ASSERT_TRUE(state.write("native_frosted"));
  window_event_hook(app, app.main, shell::WindowEvent::Unfocused, state);
  window_event_hook(app, app.main, shell::WindowEvent::Other, state);
  EXPECT_EQ(app.log, (Log{"theme:default", "theme:native_frosted"}));
}

// Any theme string is stored and applied exactly as given. The page script reruns only for exactly
// "clear" or "native_frosted"; a capital letter or a trailing space is enough to skip it.
TEST(HostCommands, SetThemeStoresAppliesAndRerunsThePageScriptForClearAndFrosted) {
  struct Case { const char* theme; Log log; } cases[] = {
      {"clear", {"theme:clear", "page-script"}},
      {"native_frosted", {"theme:native_frosted", "page-script"}},
      {"synthwave", {"theme:synthwave"}},
      {"Clear", {"theme:Clear"}},
      {"native_frosted ", {"theme:native_frosted "}},
  };
  for (const auto& c : cases) {
    FakeApp app;
    DesktopThemeState state;
    Result r = set_desktop_window_theme(app, state, c.theme);
    EXPECT_TRUE(r.ok);
    EXPECT_TRUE(r.value.is_null());
    EXPECT_EQ(state.read(), c.theme);
    EXPECT_EQ(app.log, c.log) << c.theme;
  }
}

// Without a window, the theme is still stored and the call succeeds.
TEST(HostCommands, SetThemeWithoutWindowStoresAndWithPoisonedLockFails) {
  FakeApp app;
  app.has_main = false;
  DesktopThemeState state;
  EXPECT_TRUE(set_desktop_window_theme(app, state, "clear").ok);
  EXPECT_EQ(state.read(), "clear");

  FakeApp app2;
  DesktopThemeState poisoned;
  // A callback that throws inside update leaves the state poisoned. After that, the command fails
  // with the lock message before touching the window.
  EXPECT_THROW(poisoned.update([](std::string&) { throw std::runtime_error("boom"); }), std::runtime_error);
  Result r = set_desktop_window_theme(app2, poisoned, "clear");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.value, "theme state lock failed");
  EXPECT_TRUE(app2.log.empty());  // the window is left untouched
  page_load_hook(app2, app2.main, poisoned);
  // Entries 0 and 1 are the webview colour and the page script. The theme applied third is
  // "default", so reading a poisoned state falls back to the default theme.
  EXPECT_EQ(app2.log[2], "theme:default");
}

// The platform info holds exactly two keys. rfind with position 0 is a prefix test: the page
// script must begin with the same JSON assigned to a window global, and must end in a blank line.
TEST(HostCommands, PlatformInfoAndPageGlobalAgree) {
  Result r = get_desktop_platform_info();
  EXPECT_EQ(r.value, (Json{{"family", "desktop"}, {"os", "linux"}}));
  EXPECT_EQ(r.value.size(), 2u);
  std::string script = host_page_script();
  EXPECT_EQ(script.rfind("\nwindow.__HALVANE_DESKTOP_PLATFORM__ = {\"family\":\"desktop\",\"os\":\"linux\"};\n\n", 0), 0u);
  EXPECT_EQ(script.substr(script.size() - 2), "\n\n");
}

// Uses the real access list built from the config. Both plugins install their commands, but the
// capability does not grant the process commands.
TEST(HostCommands, BridgeRefusesProcessAndReachesTheUpdater) {
  FakeApp app;
  HostConfig config = build_on_large_stack(build_host_config);
  Bridge bridge(config.access, [](const std::string&) {});
  auto state = std::make_shared<DesktopThemeState>();
  // A curl fetcher, a path function that returns a missing path, and an install callback that does
  // nothing.
  auto updater = std::make_shared<Updater>(curl_fetcher("test"), [] { return std::filesystem::path("/nonexistent"); },
                                           [](shell::App&, const std::filesystem::path&) {});
  for (auto plugin : {process_plugin(), updater_plugin(updater)}) plugin.install(bridge, app);
  register_host_commands(bridge, app, state);
  auto call = [&](const std::string& cmd, Json args = Json::object()) {
    std::promise<Result> out;
    bridge.call("main", cmd, std::move(args), true, [&](Result r) { out.set_value(std::move(r)); });
    return out.get_future().get();
  };
  EXPECT_EQ(call("plugin:process|restart").value, "plugin:process|restart not allowed by the access list");
  EXPECT_EQ(call("plugin:process|exit", {{"code", 0}}).value, "plugin:process|exit not allowed by the access list");
  EXPECT_EQ(call("plugin:updater|check").value, "no update endpoint is configured");  // this app's record has none
  EXPECT_TRUE(call("set_desktop_window_theme", {{"theme", "clear"}}).ok);
  EXPECT_EQ(state->read(), "clear");
  // A theme that is not a string is refused.
  EXPECT_FALSE(call("set_desktop_window_theme", {{"theme", 3}}).ok);
  EXPECT_EQ(call("get_desktop_platform_info").value["family"], "desktop");
  // Only the single clear-theme call reached the window; neither restart nor exit was logged.
  EXPECT_EQ(app.log, (Log{"theme:clear", "page-script"}));  // process commands never ran
}

// build_on_large_stack runs the builder on another thread and returns its result.
// pthread_getattr_np reads the running thread's attributes, so the size measured is that thread's
// stack, at least 8 << 20 = 8388608 bytes. An exception thrown by the builder reaches the caller.
TEST(HostConfig, IsBuiltOnAThreadWithAn8MiBStack) {
  size_t stack = 0;
  build_on_large_stack([&] {
    pthread_attr_t attr;
    pthread_getattr_np(pthread_self(), &attr);
    pthread_attr_getstacksize(&attr, &stack);
    pthread_attr_destroy(&attr);
    return HostConfig{};
  });
  EXPECT_GE(stack, size_t{8} << 20);
  EXPECT_THROW(build_on_large_stack([]() -> HostConfig { throw std::runtime_error("bad record"); }), std::runtime_error);
}

// Checks the built record against the product: its identity, the main window, the access list and
// the updater settings.
TEST(HostConfig, RecordMatchesTheProduct) {
  HostConfig config = build_on_large_stack(build_host_config);
  EXPECT_EQ(config.identity.product_name, "Halvane");
  EXPECT_EQ(config.identity.version, "0.0.17");
  EXPECT_EQ(config.identity.description, "Halvane desktop shell");
  EXPECT_TRUE(config.identity.identifier.ends_with(".desktop"));
  const WindowConfig* main = config.window("main");
  ASSERT_TRUE(main);
  EXPECT_EQ(main->title, "Halvane");
  EXPECT_EQ(main->width, 1440);
  EXPECT_EQ(main->height, 920);
  EXPECT_TRUE(main->transparent);
  // The window starts hidden with a fully transparent background, which page_load_hook later
  // shows.
  EXPECT_FALSE(main->visible);
  EXPECT_EQ(main->background, (Rgba{0, 0, 0, 0}));
  EXPECT_FALSE(config.content_security_policy);
  ASSERT_EQ(config.access.capabilities().size(), 1u);
  EXPECT_EQ(config.access.capabilities()[0].identifier, "desktop-capability");
  ASSERT_EQ(config.updater.endpoints.size(), 1u);
  EXPECT_TRUE(config.updater.endpoints[0].ends_with("/downloads/latest.json"));
  EXPECT_TRUE(update_url_allowed(config.updater.endpoints[0]));
  // 152 matches the base64 length the minisign test expects for its fixture key file.
  EXPECT_EQ(config.updater.public_key.size(), 152u);
  EXPECT_TRUE(parse_minisign_public_key(config.updater.public_key));
  EXPECT_EQ(config.updater.install_mode, "passive");
}

}  // namespace
}  // namespace halvane
