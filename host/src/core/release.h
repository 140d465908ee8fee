// Release descriptions of the update server, version precedence, and the host archive a release
// carries. Pure functions; the updater plugin (updater.h) does the transfers.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace halvane {

// The platform key of this build: operating system and processor joined by a hyphen.
#if defined(_WIN32)
inline constexpr const char* kUpdatePlatform = "windows-x86_64";
#else
inline constexpr const char* kUpdatePlatform = "linux-x86_64";
#endif

inline constexpr size_t kMaxReleaseDescription = 1u << 20;
inline constexpr size_t kMaxReleaseArchive = 256u << 20;
inline constexpr size_t kMaxHostExecutable = 512u << 20;

struct SemanticVersion {
  uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> prerelease;  // dot-separated identifiers; build metadata is dropped
};

// Semantic version text (an optional leading "v"); nothing for anything else.
std::optional<SemanticVersion> parse_version(std::string_view text);
// <0, 0 or >0 by semantic version precedence.
int compare_versions(const SemanticVersion& a, const SemanticVersion& b);

struct Release {
  std::string version;
  std::string notes;
  std::optional<std::string> pub_date;
  std::string url;        // of this platform's entry
  std::string signature;  // minisign signature text of the file at `url`
  nlohmann::json raw;     // the whole description
};

struct ReleaseCheck {
  std::optional<Release> release;  // set when offered
  std::string error;               // set when the description cannot be used
};

// Reads a release description and decides whether it offers an update over `current_version`
// for `platform`: newer only, or any other version with `allow_downgrades`.
ReleaseCheck check_release_description(std::string_view text, std::string_view current_version,
                                       std::string_view platform, bool allow_downgrades);

// Update addresses: https, or http to this machine only (the local update server).
bool update_url_allowed(std::string_view url);

// The host executable ("halvane") from a gzip-compressed tar archive; `error` says why not.
std::optional<std::string> extract_host_executable(std::string_view archive, std::string* error);

// Writes `executable` beside `target` and renames it over `target` in one step: on any failure
// `target` is left as it was. Nothing on success, else why it failed.
std::optional<std::string> install_executable(const std::filesystem::path& target, std::string_view executable);

}  // namespace halvane
