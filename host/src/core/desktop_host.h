// What the host adds to the shell: its hooks, its two commands and its plugins.
#pragma once

#include <memory>
#include <string>

#include "../shell/shell.h"
#include "theme_state.h"

namespace halvane {

inline constexpr const char* kMainWindow = "main";
inline constexpr const char* kThemeLockFailed = "theme state lock failed";

// Once, when the shell is ready: transparent window and webview, then the host page script.
shell::Status setup_hook(shell::App& app);

// Every page-load event (started and finished). Failing steps are skipped.
void page_load_hook(shell::App& app, shell::Window& window, const DesktopThemeState& theme);

// Focus gained or lost: apply the stored theme again.
void window_event_hook(shell::App& app, shell::Window& window, shell::WindowEvent event,
                       const DesktopThemeState& theme);

Result set_desktop_window_theme(shell::App& app, DesktopThemeState& state, const std::string& theme);
Result get_desktop_platform_info();

// The host's application commands.
void register_host_commands(Bridge& bridge, shell::App& app, std::shared_ptr<DesktopThemeState> state);

// Built-in plugin commands of the shell (app, window queries). The updater plugin is in updater.h.
shell::Plugin shell_queries_plugin();
shell::Plugin process_plugin();

}  // namespace halvane
