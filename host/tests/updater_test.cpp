/*
 * Drives the updater's bridge commands end to end, with FakeServer answering fetches and FakeApp
 * as the shell. SetUp writes a small file at exe and sets version 0.0.17, one endpoint and key-a's
 * public key. It also registers the commands on a Bridge whose script sink keeps channel 7
 * messages as JSON events. call() blocks on a promise until the bridge replies. The flows checked
 * are check, which returns a resource id, then either download_and_install or download plus
 * install. The executable is replaced only once the signature verifies.
 */
#include "core/updater.h"

#include <gtest/gtest.h>

#include <future>
#include <map>
#include <string>
#include <vector>

#include "core/base64.h"
#include "temp_dir.h"
#include "update_fixtures.h"

namespace halvane {
namespace {

using test_support::TempDir;
using test_support::update_fixture;

constexpr const char* kEndpoint = "https://updates.example/downloads/latest.json";
constexpr const char* kRelease = "https://updates.example/downloads/halvane-0.0.18.tar.gz";

// The update server: answers by address, in the bytes a real one would send.
struct FakeServer : HttpFetcher {
  // Answers keyed by exact URL.
  std::map<std::string, FetchResult> answers;
  // Every fetched URL and its headers, in call order, so a test can check forwarded headers.
  std::vector<std::pair<std::string, std::vector<std::pair<std::string, std::string>>>> requests;
  FetchResult get(const std::string& url, const FetchOptions& options, const std::atomic<bool>&) override {
    requests.emplace_back(url, options.headers);
    auto it = answers.find(url);
    // An unknown address fails like an unreachable server; a configured error answer is returned
    // unchanged.
    if (it == answers.end()) return {{}, "Couldn't connect to server"};
    // A body above options.max_bytes fails whole, before any progress callback.
    if (it->second.error.empty() && it->second.body.size() > options.max_bytes) return {{}, "the answer is larger than allowed"};
    if (it->second.error.empty()) {
      // The body is reported as one chunk, with on_start and a single on_chunk both given the full
      // length. That is why the expected events hold exactly one Progress.
      if (options.on_start) options.on_start(it->second.body.size());
      if (options.on_chunk) options.on_chunk(it->second.body.size());
    }
    return it->second;
  }
};

struct FakeApp : shell::App {
  HostConfig cfg;
  shell::Window* window(std::string_view) override { return nullptr; }
  const HostConfig& config() const override { return cfg; }
  std::string runtime_version() const override { return "fake"; }
  void exit(int) override {}
  void restart() override {}
};

// Builds a release description with only a linux-x86_64 entry pointing at kRelease. The signature
// is the base64 of the named fixture file, so each test picks the signing key and form by file
// name.
std::string description(const std::string& version, const std::string& signature_file) {
  return nlohmann::json{{"version", version},
                        {"notes", "Faster start"},
                        {"pub_date", "2026-12-01T10:00:00Z"},
                        {"platforms", {{"linux-x86_64", {{"url", kRelease}, {"signature", base64_encode(update_fixture(signature_file))}}}}}}
      .dump();
}

struct UpdaterTest : ::testing::Test {
  TempDir dir;
  std::filesystem::path exe = dir.path / "halvane";
  // Points into the FakeServer moved into updater; valid while updater lives.
  FakeServer* server = nullptr;
  FakeApp app;
  std::vector<std::filesystem::path> installed;
  std::shared_ptr<Updater> updater;
  std::vector<Json> events;
  std::mutex events_mutex;
  std::unique_ptr<Bridge> bridge;

  void SetUp() override {
    { std::ofstream(exe) << "running version"; }
    app.cfg.identity.version = "0.0.17";
    app.cfg.access = AccessList({desktop_capability()});
    app.cfg.updater.endpoints = {kEndpoint};
    app.cfg.updater.public_key = base64_encode(update_fixture("key-a.pub"));
    auto fake = std::make_unique<FakeServer>();
    server = fake.get();
    // The release address always serves the fixture archive; endpoint answers are set per test.
    server->answers[kRelease] = {update_fixture("release.tar.gz"), ""};
    // The install hook only records the path, so no process is restarted.
    updater = std::make_shared<Updater>(std::move(fake), [this] { return exe; },
                                        [this](shell::App&, const std::filesystem::path& p) { installed.push_back(p); });
    bridge = std::make_unique<Bridge>(app.cfg.access, [this](const std::string& script) {
      // Channel messages reach the page as callback scripts: keep their payloads.
      const std::string prefix = "window.__HALVANE_INTERNALS__&&window.__HALVANE_INTERNALS__.__callback(7,";
      // rfind at position 0 tests for the prefix: only callback 7 scripts are kept. The substring
      // drops the prefix and one final character, the closing parenthesis.
      if (script.rfind(prefix, 0) != 0) return;
      std::lock_guard lock(events_mutex);
      events.push_back(Json::parse(script.substr(prefix.size(), script.size() - prefix.size() - 1)));
    });
    updater->install_commands(*bridge, app);
  }
  // Stops the updater's work before the fixture's members are destroyed.
  void TearDown() override { updater->stop(); }

  Result call(const std::string& cmd, Json args = Json::object()) {
    std::promise<Result> done;
    // get() blocks until the callback runs, so the local promise outlives it.
    bridge->call("main", cmd, std::move(args), true, [&done](Result r) { done.set_value(std::move(r)); });
    return done.get_future().get();
  }
  std::string installed_file() {
    std::ifstream in(exe, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
};

TEST_F(UpdaterTest, CheckOffersANewerReleaseBehindAResourceId) {
  server->answers[kEndpoint] = {description("0.0.18", "release.tar.gz.minisig"), ""};
  Result r = call("plugin:updater|check", {{"headers", {{"X-Channel", "beta"}}}});
  ASSERT_TRUE(r.ok) << r.value;
  EXPECT_TRUE(r.value["rid"].is_number_integer());
  EXPECT_EQ(r.value["currentVersion"], "0.0.17");
  EXPECT_EQ(r.value["version"], "0.0.18");
  EXPECT_EQ(r.value["date"], "2026-12-01T10:00:00Z");
  EXPECT_EQ(r.value["body"], "Faster start");
  EXPECT_EQ(r.value["rawJson"]["version"], "0.0.18");
  // Headers passed to check reach the fetch as given.
  EXPECT_EQ(server->requests[0].second, (std::vector<std::pair<std::string, std::string>>{{"X-Channel", "beta"}}));

  server->answers[kEndpoint] = {description("0.0.17", "release.tar.gz.minisig"), ""};
  // A description with the running version gives null, not an error.
  EXPECT_TRUE(call("plugin:updater|check").value.is_null());
}

TEST_F(UpdaterTest, CheckFailuresAreErrors) {
  struct Case {
    // nullopt leaves the endpoint with no answer, so fetching it fails as unreachable.
    std::optional<FetchResult> answer;
    Json args;
    std::string error;
  } cases[] = {
      {std::nullopt, Json::object(), "could not fetch the release description: Couldn't connect to server"},
      {FetchResult{{}, "the update server answered HTTP 404"}, Json::object(),
       "could not fetch the release description: the update server answered HTTP 404"},
      {FetchResult{"{\"version\":", ""}, Json::object(), "the release description is not a JSON object"},
      {FetchResult{description("0.0.18", "release.tar.gz.minisig"), ""}, {{"target", "darwin-aarch64"}},
       "the release has no entry for platform darwin-aarch64"},
      {std::nullopt, {{"headers", {{"Bad Name", "x"}}}}, "invalid args `headers`: a list of up to 32 header names and values"},
      {std::nullopt, {{"headers", {{"X-Ok", "a\r\nInjected: 1"}}}},
       "invalid args `headers`: a list of up to 32 header names and values"},
      {std::nullopt, {{"timeout", -5}}, "invalid args `timeout`: milliseconds between 1 and 3600000"},
  };
  for (const auto& c : cases) {
    // Erasing first clears the previous case's answer. The argument cases expect their own error,
    // not the connection error, so arguments are rejected before any fetch.
    server->answers.erase(kEndpoint);
    if (c.answer) server->answers[kEndpoint] = *c.answer;
    Result r = call("plugin:updater|check", c.args);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.value, c.error);
  }
  // The changed error shows the endpoint list is read from the app config at call time.
  app.cfg.updater.endpoints.clear();
  EXPECT_EQ(call("plugin:updater|check").value, "no update endpoint is configured");
}

TEST_F(UpdaterTest, DownloadAndInstallVerifiesThenReplacesTheExecutable) {
  // Signed with another key, or a file altered in transit: nothing is installed.
  server->answers[kEndpoint] = {description("0.0.18", "release.tar.gz.key-b.minisig"), ""};
  Result r = call("plugin:updater|download_and_install", {{"rid", call("plugin:updater|check").value["rid"]}});
  EXPECT_EQ(r.value, "the update's signature is not valid: the signature was made with another key");
  server->answers[kEndpoint] = {description("0.0.18", "release.tar.gz.minisig"), ""};
  const Json rid = call("plugin:updater|check").value["rid"];
  // Flips the last byte's low bit in the stored answer, so later downloads see it until the body
  // is reset.
  server->answers[kRelease].body.back() ^= 1;
  r = call("plugin:updater|download_and_install", {{"rid", rid}});
  EXPECT_EQ(r.value, "the update's signature is not valid: the signature does not match the file");
  // A body truncated to 100 bytes fails with the same mismatch message.
  server->answers[kRelease].body = update_fixture("release.tar.gz").substr(0, 100);
  r = call("plugin:updater|download_and_install", {{"rid", rid}});
  EXPECT_EQ(r.value, "the update's signature is not valid: the signature does not match the file");
  // After the failures, exe is untouched and the install hook never ran.
  EXPECT_EQ(installed_file(), "running version");
  EXPECT_TRUE(installed.empty());

  server->answers[kRelease].body = update_fixture("release.tar.gz");
  // onEvent names channel 7, the callback id whose scripts SetUp keeps.
  r = call("plugin:updater|download_and_install", {{"rid", rid}, {"onEvent", "__CHANNEL__:7"}});
  ASSERT_TRUE(r.ok) << r.value;
  updater->stop();  // the process would end after the reply: let the worker finish
  // exe now holds the executable carried in the fixture archive.
  EXPECT_EQ(installed_file(), "\x7f" "ELF fixture host executable\n");
  EXPECT_EQ(installed, std::vector<std::filesystem::path>{exe});
  const size_t size = update_fixture("release.tar.gz").size();
  // Indices count up from 0: Started with the full length, one Progress, Finished, then the end
  // marker.
  EXPECT_EQ(events, (std::vector<Json>{
                        {{"index", 0}, {"message", {{"event", "Started"}, {"data", {{"contentLength", size}}}}}},
                        {{"index", 1}, {"message", {{"event", "Progress"}, {"data", {{"chunkLength", size}}}}}},
                        {{"index", 2}, {"message", {{"event", "Finished"}}}},
                        {{"index", 3}, {"end", true}},
                    }));
}

TEST_F(UpdaterTest, DownloadThenInstallTakesOnlyThisUpdatesLiveBytes) {
  // The legacy signature form is accepted as well.
  server->answers[kEndpoint] = {description("0.0.18", "release.tar.gz.legacy.minisig"), ""};
  const Json rid = call("plugin:updater|check").value["rid"];
  // A second check gives another update id, used to show that a download belongs to the update
  // that made it.
  const Json other = call("plugin:updater|check").value["rid"];
  Result bytes = call("plugin:updater|download", {{"rid", rid}});
  ASSERT_TRUE(bytes.ok) << bytes.value;
  EXPECT_EQ(call("plugin:updater|install", {{"updateRid", bytes.value}, {"bytesRid", bytes.value}}).value,
            "invalid args `updateRid`: not an update");
  EXPECT_EQ(call("plugin:updater|install", {{"updateRid", other}, {"bytesRid", bytes.value}}).value,
            "invalid args `bytesRid`: not this update's download");
  EXPECT_EQ(call("plugin:updater|download", {{"rid", 999}}).value, "invalid args `rid`: not an update");
  // Once closed, the bytes id is refused even with its own update.
  ASSERT_TRUE(call("plugin:resources|close", {{"rid", bytes.value}}).ok);
  EXPECT_EQ(call("plugin:updater|install", {{"updateRid", rid}, {"bytesRid", bytes.value}}).value,
            "invalid args `bytesRid`: not this update's download");
  EXPECT_EQ(installed_file(), "running version");

  // A new download gives a fresh id that installs.
  bytes = call("plugin:updater|download", {{"rid", rid}});
  ASSERT_TRUE(call("plugin:updater|install", {{"updateRid", rid}, {"bytesRid", bytes.value}}).ok);
  updater->stop();
  EXPECT_EQ(installed_file(), "\x7f" "ELF fixture host executable\n");
  // Only the successful install reached the hook.
  EXPECT_EQ(installed.size(), 1u);
}

}  // namespace
}  // namespace halvane
