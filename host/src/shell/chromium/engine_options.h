// How the host starts its engine (Debian's Chromium): command line and profile preferences.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace halvane::shell {

inline constexpr const char* kDefaultEngine = "/usr/lib/chromium/chromium";
inline constexpr const char* kWindowClass = "Halvane";

struct EngineOptions {
  std::string executable = kDefaultEngine;
  std::filesystem::path profile_dir;  // the host's profile; the engine keeps its data in engine/
  int width = 1440, height = 920;
  bool automation = false;   // a DevTools port on the loopback interface for tests
  bool run_as_root = false;  // the engine's sandbox cannot run as root
  bool gpu_device = true;    // a graphics device the engine could accelerate with
};

// Whether `dev` (normally /dev) offers a graphics device this user may open: a DRM node or the
// proprietary driver's control node. Without one the engine only finds a software GL, which it
// refuses for compositing and rasterisation anyway.
bool has_gpu_device(const std::filesystem::path& dev = "/dev");

// The engine's own data directory inside the host's profile.
std::filesystem::path engine_data_dir(const std::filesystem::path& profile_dir);

std::vector<std::string> engine_arguments(const EngineOptions& options);

// Before the engine starts: downloads ask where to save through the native save dialog. Other
// preferences in the file are kept; an unreadable file is left to the engine. An error text when
// the profile cannot be written.
std::optional<std::string> prepare_engine_profile(const std::filesystem::path& profile_dir);

}  // namespace halvane::shell
