/*
 * Decides which commands a window's page may call, and builds the capability that the main window
 * gets. `AccessList::allows` searches a list of `Capability` records, each pairing window labels
 * with a set of command names. `desktop_capability` fills one such record for the "main" window.
 * Plugin commands are stored in the "plugin:<plugin>|<command>" form that
 * `Bridge::add_plugin_command` registers, and application commands are stored under their bare
 * names.
 */
#include "access.h"

#include <algorithm>
#include <initializer_list>

namespace halvane {

// Returns true as soon as any one capability lists both the window and the command, so grants from
// several capabilities add up; an empty capability list allows nothing. For example, ("main",
// "plugin:updater|check") is allowed by `desktop_capability`, while the same command from a window
// labelled "settings" is not. The view is copied into a `std::string` because the set uses the
// default comparator, which cannot look up a `string_view`.
bool AccessList::allows(std::string_view window, std::string_view command) const {
  for (const auto& cap : capabilities_) {
    if (std::find(cap.windows.begin(), cap.windows.end(), window) == cap.windows.end()) continue;
    if (cap.commands.count(std::string(command))) return true;
  }
  return false;
}

Capability desktop_capability() {
  // The only window label is "main", so every grant below applies to that window alone.
  Capability cap{"desktop-capability", {"main"}, {}};
  // Builds each full name from the plugin and command, e.g. ("updater", "check") becomes
  // "plugin:updater|check", matching the key that `Bridge::add_plugin_command` uses.
  auto grant = [&](std::string_view plugin, std::initializer_list<std::string_view> commands) {
    for (auto c : commands) cap.commands.insert("plugin:" + std::string(plugin) + "|" + std::string(c));
  };
  grant("app", {"version", "name", "identifier", "bundle_type", "runtime_version", "register_listener",
                "remove_listener"});
  grant("event", {"listen", "unlisten", "emit", "emit_to"});
  grant("window", {"scale_factor", "inner_position", "outer_position", "inner_size", "outer_size",
                   "is_fullscreen", "is_minimized", "is_maximized", "is_focused", "is_decorated",
                   "is_resizable", "is_maximizable", "is_minimizable", "is_closable", "is_visible",
                   "is_enabled", "is_always_on_top", "title", "theme", "current_monitor", "primary_monitor",
                   "monitor_from_point", "available_monitors", "cursor_position", "get_all_windows",
                   "internal_toggle_maximize"});
  grant("webview", {"get_all_webviews", "webview_position", "webview_size", "internal_toggle_devtools"});
  grant("path", {"resolve_directory", "resolve", "normalize", "join", "dirname", "extname", "basename",
                 "is_absolute"});
  grant("image", {"new", "from_bytes", "from_path", "rgba", "size"});
  grant("menu", {"new", "append", "prepend", "insert", "items", "get", "text", "is_enabled", "is_checked"});
  grant("tray", {"new", "get_by_id"});
  // Grants the "resources" "close" command that the Bridge constructor registers for itself.
  grant("resources", {"close"});
  grant("updater", {"check", "download", "install", "download_and_install"});
  // Application commands granted to this window only.
  for (const char* c : {"crypto_db_open", "crypto_db_execute", "crypto_db_execute_batch", "crypto_db_query",
                        "crypto_db_close", "secure_storage_get", "secure_storage_set", "secure_storage_delete"}) {
    cap.commands.insert(c);
  }
  return cap;
}

}  // namespace halvane
