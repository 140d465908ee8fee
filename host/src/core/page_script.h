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

// Document-start script: in the top frame of `origin` only, the bridge globals and the host page
// script. The bridge posts through the page global function `binding` (provided by the engine, in
// every frame); `token` prefixes every message and lives only in the script's closure, so messages
// posted by anything else (another frame) can be told apart and refused.
std::string bridge_bootstrap_script(const std::string& token, std::string_view binding, std::string_view origin);

}  // namespace halvane
