/*
 * Tests how EngineOptions become the engine's command line, how a GPU is detected from a device
 * directory, and how the host prepares the engine's preference file before launch.
 * engine_arguments is a pure function of its options. has_gpu_device and prepare_engine_profile
 * work on a temporary directory per case.
 */
#include "shell/chromium/engine_options.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <nlohmann/json.hpp>

#include "temp_dir.h"

namespace halvane::shell {
namespace {

// Exact element match, so a prefix of an argument does not count.
bool has(const std::vector<std::string>& args, const std::string& a) {
  return std::find(args.begin(), args.end(), a) != args.end();
}

// Default options give the engine binary first, control over a pipe, a profile in the "engine"
// subdirectory, a fixed window size, and the app page as a data URL in last place. The sandbox,
// GPU and debugging port are left alone.
TEST(EngineOptions, PrivatePipeOwnProfileAndNoPortOrSandboxChangesByDefault) {
  EngineOptions o;
  o.profile_dir = "/home/u/.local/share/halvane";
  auto args = engine_arguments(o);
  EXPECT_EQ(args.front(), kDefaultEngine);
  EXPECT_TRUE(has(args, "--remote-debugging-pipe"));
  EXPECT_TRUE(has(args, "--user-data-dir=/home/u/.local/share/halvane/engine"));
  EXPECT_TRUE(has(args, "--window-size=1440,920"));
  EXPECT_TRUE(args.back().starts_with("--app=data:text/html,"));
  EXPECT_FALSE(has(args, "--no-sandbox"));
  EXPECT_FALSE(has(args, "--remote-debugging-port=0"));
  EXPECT_FALSE(has(args, "--disable-gpu"));

  // Each flag adds its own argument: automation adds a debugging port of 0, root adds
  // --no-sandbox, and no GPU device adds --disable-gpu. The data URL stays last either way.
  o.automation = true;
  o.run_as_root = true;
  o.gpu_device = false;
  args = engine_arguments(o);
  EXPECT_TRUE(has(args, "--remote-debugging-port=0"));
  EXPECT_TRUE(has(args, "--no-sandbox"));
  EXPECT_TRUE(has(args, "--disable-gpu"));
  EXPECT_TRUE(args.back().starts_with("--app=data:text/html,"));
}

// The cases count a render or card node inside dri, or nvidiactl at the top, as a GPU. A file
// deeper in dri/by-path, or other device names, do not count.
TEST(EngineOptions, GpuDeviceIsADrmOrDriverNode) {
  const std::vector<std::pair<std::vector<std::string>, bool>> cases = {
      {{}, false},
      {{"dri/by-path/pci-0000:00:02.0-render"}, false},  // a link directory, no node
      {{"null", "fb0"}, false},
      {{"dri/renderD128"}, true},
      {{"dri/card0"}, true},
      {{"nvidiactl"}, true},
  };
  for (const auto& [files, expected] : cases) {
    test_support::TempDir dev;
    // Each case gets a fresh directory. Parent directories are made first, then each file is
    // written with one NUL byte.
    for (const auto& f : files) {
      std::filesystem::create_directories((dev.path / f).parent_path());
      std::ofstream(dev.path / f).put('\0');
    }
    EXPECT_EQ(has_gpu_device(dev.path), expected) << (files.empty() ? "(none)" : files.front());
  }
}

// A false result from prepare_engine_profile is taken as success. With no file, it creates one
// with prompt_for_download set to true. With an existing file, it forces that one key and keeps
// every other setting.
TEST(EngineOptions, DownloadsAskWhereToSaveAndOtherPreferencesStay) {
  test_support::TempDir dir;
  auto prefs_file = dir.path / "engine" / "Default" / "Preferences";
  auto read = [&] {
    std::ifstream in(prefs_file);
    // With exceptions turned off, unparsable input yields a discarded value instead of throwing.
    return nlohmann::json::parse(in, nullptr, false);
  };
  ASSERT_FALSE(prepare_engine_profile(dir.path));
  EXPECT_EQ(read()["download"]["prompt_for_download"], true);

  {
    std::ofstream out(prefs_file);
    out << R"({"download":{"prompt_for_download":false,"default_directory":"/tmp/d"},"other":1})";
  }
  ASSERT_FALSE(prepare_engine_profile(dir.path));
  auto prefs = read();
  EXPECT_EQ(prefs["download"]["prompt_for_download"], true);
  EXPECT_EQ(prefs["download"]["default_directory"], "/tmp/d");
  EXPECT_EQ(prefs["other"], 1);

  // A file the host cannot read as preferences is the engine's to deal with.
  {
    std::ofstream out(prefs_file);
    out << "{not json";
  }
  // Unparsable content is left byte for byte as it was, and no error is reported.
  ASSERT_FALSE(prepare_engine_profile(dir.path));
  std::ifstream in(prefs_file);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "{not json");
}

}  // namespace
}  // namespace halvane::shell
