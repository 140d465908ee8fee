// The host configuration record: identity, the main window, access control, plugin settings and
// the embedded content. Fixed at build time.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "access.h"
#include "content_table.h"

namespace halvane {

struct Rgba {
  uint8_t red = 0, green = 0, blue = 0, alpha = 0;
  bool operator==(const Rgba&) const = default;
};

struct WindowConfig {
  std::string label = "main";
  std::string title = "Halvane";
  std::string page = "index.html";
  int width = 1440, height = 920;  // inner size, logical pixels; position left to the system
  bool resizable = true, maximizable = true, minimizable = true, closable = true;
  bool decorations = true, shadow = true, transparent = true;
  Rgba background{0, 0, 0, 0};
  bool visible = false;  // shown by the page-load hook
  bool focus = true, focusable = true;
  bool maximized = false, fullscreen = false, always_on_top = false, always_on_bottom = false;
  bool skip_taskbar = false, content_protected = false;
  bool drag_drop = true, zoom_hotkeys = false, browser_extensions = false, incognito = false;
  bool javascript = true, link_preview = true;
};

struct Identity {
  std::string product_name = "Halvane";
  std::string version;
  std::string identifier;
  std::string description = "Halvane desktop shell";
  std::vector<std::string> bundle_icons{"icons/32x32.png", "icons/128x128.png", "icons/256x256.png",
                                        "icons/icon.icns", "icons/icon.ico"};
};

struct UpdaterSettings {
  std::vector<std::string> endpoints;  // release description addresses
  std::string public_key;              // base64 of the minisign public key file
  std::string install_mode;            // "passive": progress shown, no questions
};

struct HostConfig {
  Identity identity;
  std::vector<WindowConfig> windows;
  std::optional<std::string> content_security_policy;  // none: pages are served without one
  AccessList access{{}};
  UpdaterSettings updater;
  const ContentTable* content = nullptr;

  const WindowConfig* window(const std::string& label) const;
};

HostConfig build_host_config();

// Runs `build` on a thread with an 8 MiB stack and waits for it. Throws std::runtime_error
// "unable to create thread with 8MiB stack" when the thread cannot be created.
HostConfig build_on_large_stack(const std::function<HostConfig()>& build);

}  // namespace halvane
