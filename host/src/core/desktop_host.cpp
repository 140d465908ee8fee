/*
 * Holds the host's shell hooks, its theme and platform commands and two plugins. The hooks keep
 * the main window's window and webview backgrounds transparent, inject the host page script and
 * reapply the theme stored in DesktopThemeState on page loads and focus changes.
 * set_desktop_window_theme writes that state first and then applies it, so later hooks reapply the
 * same value.
 */
#include "desktop_host.h"

#include "page_script.h"

namespace halvane {

namespace {
constexpr Rgba kTransparent{0, 0, 0, 0};
}

shell::Status setup_hook(shell::App& app) {
  shell::Window* main = app.window(kMainWindow);
  // A missing main window is not treated as a setup failure.
  if (!main) return std::nullopt;
  // Steps run in order and the first error stops the rest.
  if (auto err = main->set_background_color(kTransparent)) return err;
  if (auto err = main->set_webview_background_color(kTransparent)) return err;
  if (auto err = main->eval(host_page_script())) return err;
  return std::nullopt;
}

void page_load_hook(shell::App& app, shell::Window& window, const DesktopThemeState& state) {
  (void)window.set_webview_background_color(kTransparent);
  (void)window.eval(host_page_script());
  const std::string theme = state.read();
  // The theme goes to the main window, whichever window loaded the page.
  if (shell::Window* main = app.window(kMainWindow)) main->apply_theme(theme);
  (void)window.show();
  (void)window.set_focus();
}

void window_event_hook(shell::App& app, shell::Window& window, shell::WindowEvent event,
                       const DesktopThemeState& state) {
  if (event != shell::WindowEvent::Focused && event != shell::WindowEvent::Unfocused) return;
  const std::string theme = state.read();
  // The window is looked up again by label before the theme is applied.
  if (shell::Window* target = app.window(window.label())) target->apply_theme(theme);
}

Result set_desktop_window_theme(shell::App& app, DesktopThemeState& state, const std::string& theme) {
  // The theme is stored even when no main window exists yet, so later hooks can apply it.
  if (!state.write(theme)) return Result::error(kThemeLockFailed);
  shell::Window* main = app.window(kMainWindow);
  if (!main) return Result::success();
  main->apply_theme(theme);
  // These two themes also get the host page script again.
  if (theme == "clear" || theme == "native_frosted") (void)main->eval(host_page_script());
  return Result::success();
}

Result get_desktop_platform_info() {
  auto info = platform_info();
  return Result::success(Json{{"family", info.family}, {"os", info.os}});
}

void register_host_commands(Bridge& bridge, shell::App& app, std::shared_ptr<DesktopThemeState> state) {
  // app is captured by reference and must outlive the bridge's commands.
  bridge.add_command("set_desktop_window_theme", [&app, state](Invocation& inv) {
    if (!inv.args.contains("theme") || !inv.args["theme"].is_string()) {
      return inv.respond(Result::error(
          "invalid args `theme` for command `set_desktop_window_theme`: command set_desktop_window_theme "
          "missing required key theme or it is not a string"));
    }
    inv.respond(set_desktop_window_theme(app, *state, inv.args["theme"].get<std::string>()));
  });
  bridge.add_command("get_desktop_platform_info", [](Invocation& inv) { inv.respond(get_desktop_platform_info()); });
}

shell::Plugin shell_queries_plugin() {
  return {"shell", [](Bridge& bridge, shell::App& app) {
            // id refers into the app's configuration, which the command lambdas read on each call.
            const auto& id = app.config().identity;
            bridge.add_plugin_command("app", "version", [&id](Invocation& inv) { inv.respond(Result::success(id.version)); });
            bridge.add_plugin_command("app", "name", [&id](Invocation& inv) { inv.respond(Result::success(id.product_name)); });
            bridge.add_plugin_command("app", "identifier", [&id](Invocation& inv) { inv.respond(Result::success(id.identifier)); });
            bridge.add_plugin_command("app", "runtime_version", [&app](Invocation& inv) {
              inv.respond(Result::success(app.runtime_version()));
            });
            // Wraps a query on the calling window: looks up inv.window and replies "window not
            // found" when it is gone.
            auto with_window = [&app](auto query) {
              return [&app, query](Invocation& inv) {
                shell::Window* w = app.window(inv.window);
                if (!w) return inv.respond(Result::error("window not found"));
                inv.respond(Result::success(query(*w)));
              };
            };
            bridge.add_plugin_command("window", "is_visible", with_window([](shell::Window& w) { return Json(w.is_visible()); }));
            bridge.add_plugin_command("window", "is_focused", with_window([](shell::Window& w) { return Json(w.is_focused()); }));
            bridge.add_plugin_command("window", "title", with_window([](shell::Window& w) { return Json(w.title()); }));
            bridge.add_plugin_command("window", "scale_factor", with_window([](shell::Window& w) { return Json(w.scale_factor()); }));
            bridge.add_plugin_command("window", "inner_size", with_window([](shell::Window& w) {
              auto [width, height] = w.inner_size();
              return Json{{"width", width}, {"height", height}};
            }));
          }};
}

shell::Plugin process_plugin() {
  return {"process", [](Bridge& bridge, shell::App& app) {
            bridge.add_plugin_command("process", "exit", [&app](Invocation& inv) {
              // Defaults to exit code 0 when "code" is missing or not an integer.
              int code = inv.args.contains("code") && inv.args["code"].is_number_integer() ? inv.args["code"].get<int>() : 0;
              // Replies before exiting or restarting so the caller still receives an answer.
              inv.respond(Result::success());
              app.exit(code);
            });
            bridge.add_plugin_command("process", "restart", [&app](Invocation& inv) {
              inv.respond(Result::success());
              app.restart();
            });
          }};
}

}  // namespace halvane
