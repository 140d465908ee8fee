#include "engine_options.h"

#include <unistd.h>

#include <fstream>
#include <sstream>
#include <system_error>

#include <nlohmann/json.hpp>

namespace halvane::shell {

namespace {

// Shown until the entry page is loaded: the page shell's own first colour, so nothing flashes.
constexpr const char* kPlaceholder =
    "data:text/html,<!doctype html><title>Halvane</title><meta name=color-scheme content=dark>"
    "<body style=\"margin:0;background:%230a0a0a\">";

constexpr std::uintmax_t kMaxPreferences = 16u << 20;

}  // namespace

bool has_gpu_device(const std::filesystem::path& dev) {
  namespace fs = std::filesystem;
  auto usable = [](const fs::path& p) { return ::access(p.c_str(), R_OK | W_OK) == 0; };
  if (usable(dev / "nvidiactl")) return true;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dev / "dri", ec)) {
    const std::string name = e.path().filename().string();
    if ((name.starts_with("renderD") || name.starts_with("card")) && usable(e.path())) return true;
  }
  return false;
}

std::filesystem::path engine_data_dir(const std::filesystem::path& profile_dir) { return profile_dir / "engine"; }

std::vector<std::string> engine_arguments(const EngineOptions& o) {
  std::vector<std::string> args{
      o.executable,
      "--remote-debugging-pipe",
      "--user-data-dir=" + engine_data_dir(o.profile_dir).string(),
      "--class=" + std::string(kWindowClass),
      "--window-size=" + std::to_string(o.width) + "," + std::to_string(o.height),
      // Nothing the host does not use: no first-run, sync, extensions, component or background
      // fetches, translation, casting; no spare renderer; GPU work and the network service in the
      // browser process, so the zygote for unsandboxed children has nothing to start (such a child
      // is started directly instead).
      "--no-first-run",
      "--no-default-browser-check",
      "--disable-sync",
      "--disable-extensions",
      "--disable-default-apps",
      "--disable-component-update",
      "--disable-background-networking",
      "--disable-domain-reliability",
      "--password-store=basic",
      "--in-process-gpu",
      "--enable-features=NetworkServiceInProcess2",
      "--no-unsandboxed-zygote",
      // The application's origin is answered by the host, not by the network: its requests to a
      // Backend on this machine are not requests from a public site into the local network.
      "--disable-features=LocalNetworkAccessChecks,Translate,MediaRouter,DialMediaRouteProvider,OptimizationHints,"
      "AutofillServerCommunication,SpareRendererForSitePerProcess,InterestFeedContentSuggestions",
  };
  // Without a graphics device the engine would load a software GL (tens of MiB) only to find it
  // unfit: it composites and rasterises in software either way.
  if (!o.gpu_device) args.push_back("--disable-gpu");
  if (o.automation) args.push_back("--remote-debugging-port=0");
  if (o.run_as_root) args.push_back("--no-sandbox");
  args.push_back(std::string("--app=") + kPlaceholder);
  return args;
}

std::optional<std::string> prepare_engine_profile(const std::filesystem::path& profile_dir) {
  namespace fs = std::filesystem;
  const fs::path dir = engine_data_dir(profile_dir) / "Default";
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return "cannot create the profile " + dir.string() + ": " + ec.message();
  fs::permissions(profile_dir, fs::perms::owner_all, fs::perm_options::replace, ec);
  const fs::path file = dir / "Preferences";
  nlohmann::json prefs = nlohmann::json::object();
  if (fs::exists(file, ec)) {
    if (fs::file_size(file, ec) > kMaxPreferences || ec) return std::nullopt;
    std::ifstream in(file, std::ios::binary);
    prefs = nlohmann::json::parse(in, nullptr, false);
    if (!prefs.is_object()) return std::nullopt;
  }
  if (!prefs["download"].is_object()) prefs["download"] = nlohmann::json::object();
  if (prefs["download"].value("prompt_for_download", false)) return std::nullopt;
  prefs["download"]["prompt_for_download"] = true;
  const fs::path tmp = dir / "Preferences.halvane-tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << prefs.dump();
    if (!out) return "cannot write " + tmp.string();
  }
  fs::rename(tmp, file, ec);
  if (ec) return "cannot write " + file.string() + ": " + ec.message();
  return std::nullopt;
}

}  // namespace halvane::shell
