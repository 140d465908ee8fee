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
std::string bridge_bootstrap_script();

}  // namespace halvane
