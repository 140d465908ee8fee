// Scripts the host puts into the page.
#pragma once

#include <string>
#include <string_view>

namespace halvane {

// The outer page container the transparency routine clears besides "#root".
inline constexpr std::string_view kOuterContainerId = "halvane-app";

struct DesktopPlatformInfo {
  std::string family = "desktop";
  std::string os;
};

DesktopPlatformInfo platform_info();

// Host page script: the platform page global, then the transparency routine.
std::string host_page_script();

// Document-start script of the main frame: the bridge globals and the host page script.
// `token` prefixes every message the bridge posts; it lives only in the script's closure, so messages
// posted to the handler by anything else (a frame of another origin) can be told apart and refused.
std::string bridge_bootstrap_script(const std::string& token);

}  // namespace halvane
