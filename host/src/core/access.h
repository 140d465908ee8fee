// Per-window access control of the command bridge.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace halvane {

struct Capability {
  std::string identifier;
  std::vector<std::string> windows;  // window labels it applies to
  std::set<std::string> commands;    // bridge names, "plugin:updater|check"
};

class AccessList {
 public:
  explicit AccessList(std::vector<Capability> capabilities) : capabilities_(std::move(capabilities)) {}

  // Whether a plugin command may be called from the window's own content.
  bool allows(std::string_view window, std::string_view command) const;

  const std::vector<Capability>& capabilities() const { return capabilities_; }

 private:
  std::vector<Capability> capabilities_;
};

// The "desktop-capability" list of the main window.
Capability desktop_capability();

}  // namespace halvane
