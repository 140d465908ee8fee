/*
 * Tests the updater's release handling: parsing and ordering semantic versions, checking the JSON
 * release description from the update server, allowing update addresses, pulling the host
 * executable out of a gzip archive, and replacing the executable on disk.
 */
#include "core/release.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "temp_dir.h"
#include "update_fixtures.h"

namespace halvane {
namespace {

using test_support::TempDir;
using test_support::update_fixture;

TEST(Release, VersionComparisonTable) {
  // Pre-releases sort below their release. Numeric identifiers compare as numbers (rc.2 < rc.10),
  // and an extra identifier sorts higher. A numeric identifier sorts below an alphanumeric one. A
  // leading "v" is accepted and build metadata is ignored.
  struct Case {
    const char* a;
    const char* b;
    int order;  // sign of compare(a, b)
  } cases[] = {
      {"0.0.17", "0.0.17", 0},  {"0.0.18", "0.0.17", 1},     {"0.1.0", "0.0.17", 1},
      {"1.0.0", "0.99.99", 1},  {"0.0.17-rc", "0.0.17", -1}, {"0.0.17-rc.2", "0.0.17-rc.10", -1},
      {"0.0.17-rc.1", "0.0.17-rc", 1}, {"0.0.17-1", "0.0.17-alpha", -1}, {"v0.0.18", "0.0.17", 1},
      {"0.0.17+build.5", "0.0.17", 0}, {"0.0.16", "0.0.17", -1}, {"0.0.100", "0.0.99", 1},
  };
  for (const auto& c : cases) {
    auto a = parse_version(c.a), b = parse_version(c.b);
    ASSERT_TRUE(a && b) << c.a << " " << c.b;
    const int got = compare_versions(*a, *b);
    // Only the sign is compared, since compare_versions may return any magnitude: a result of 7
    // becomes 1 - 0 = 1.
    EXPECT_EQ((got > 0) - (got < 0), c.order) << c.a << " vs " << c.b;
  }
  // The parser refuses missing or extra parts, leading zeros, empty or zero-padded pre-release
  // identifiers, surrounding space, and a part too large to hold.
  for (const char* garbage : {"", "garbage", "0.0", "0.0.17.1", "00.0.17", "0.0.-1", "0.0.17-", "0.0.17-rc..1",
                              "0.0.17-01", "1.x.0", " 0.0.17", "99999999999999999999.0.0"}) {
    EXPECT_FALSE(parse_version(garbage)) << garbage;
  }
}

// platforms is spliced in as raw JSON text, so tests can pass any object, even a malformed one.
std::string description(const std::string& version, const std::string& platforms) {
  return R"({"version":")" + version + R"(","notes":"Fixes","pub_date":"2026-12-01T10:00:00Z","platforms":)" +
         platforms + "}";
}
const std::string kLinux = R"({"linux-x86_64":{"url":"https://updates.example/h.tar.gz","signature":"c2ln"}})";

TEST(Release, PlatformEntrySelectionAndOffer) {
  // The last argument allows a downgrade; kUpdatePlatform is the platform key looked up in
  // platforms.
  auto offered = check_release_description(description("0.0.18", kLinux), "0.0.17", kUpdatePlatform, false);
  ASSERT_TRUE(offered.release) << offered.error;
  EXPECT_EQ(offered.release->version, "0.0.18");
  EXPECT_EQ(offered.release->url, "https://updates.example/h.tar.gz");
  EXPECT_EQ(offered.release->signature, "c2ln");
  EXPECT_EQ(offered.release->notes, "Fixes");
  EXPECT_EQ(offered.release->pub_date, "2026-12-01T10:00:00Z");
  // The whole parsed description is kept next to the extracted fields.
  EXPECT_EQ(offered.release->raw["platforms"], nlohmann::json::parse(kLinux));

  const std::string both =
      R"({"windows-x86_64":{"url":"https://u.example/w.msi","signature":"dw=="},"linux-x86_64":{"url":"https://u.example/l.tar.gz","signature":"bA=="}})";
  // Only the entry for the requested platform is used, whatever order the entries come in.
  EXPECT_EQ(check_release_description(description("0.0.18", both), "0.0.17", "linux-x86_64", false).release->url,
            "https://u.example/l.tar.gz");
  EXPECT_EQ(check_release_description(description("0.0.18", both), "0.0.17", "windows-x86_64", false).release->url,
            "https://u.example/w.msi");

  // Not newer: no offer and no error; a downgrade only when asked.
  for (const char* v : {"0.0.17", "0.0.16", "0.0.17-rc"}) {
    // A version that is not newer is not an error: there is no release and the error is empty.
    // Note that 0.0.17-rc counts as older than 0.0.17.
    auto same = check_release_description(description(v, kLinux), "0.0.17", kUpdatePlatform, false);
    EXPECT_FALSE(same.release) << v;
    EXPECT_EQ(same.error, "") << v;
  }
  // With downgrade allowed, an older version is offered, but an equal one still is not.
  EXPECT_TRUE(check_release_description(description("0.0.16", kLinux), "0.0.17", kUpdatePlatform, true).release);
  EXPECT_FALSE(check_release_description(description("0.0.17", kLinux), "0.0.17", kUpdatePlatform, true).release);
}

// Each unusable description gives exactly one message and no release, from non-JSON text up to
// size and nesting limits.
TEST(Release, UnusableDescriptionsAreErrors) {
  const std::string windows_only = R"({"windows-x86_64":{"url":"https://u.example/w.msi","signature":"c2ln"}})";
  struct Case {
    std::string text;
    const char* error;
  } cases[] = {
      {"", "the release description is not a JSON object"},
      {"<html>502</html>", "the release description is not a JSON object"},
      {"[1,2]", "the release description is not a JSON object"},
      {R"({"platforms":{}})", "the release description has no version"},
      {description("soon", kLinux), "the release version is not a semantic version"},
      {R"({"version":"0.0.18"})", "the release description has no platforms"},
      {description("0.0.18", windows_only), "the release has no entry for platform linux-x86_64"},
      {description("0.0.18", R"({"linux-x86_64":{"url":"https://u.example/l"}})"),
       "the release entry needs a url and a signature"},
      {description("0.0.18", R"({"linux-x86_64":{"url":"http://mirror.example/l","signature":"c2ln"}})"),
       "the release url is not an allowed address"},
      {description("0.0.18", R"({"linux-x86_64":{"url":"file:///etc/passwd","signature":"c2ln"}})"),
       "the release url is not an allowed address"},
      {std::string(100, '[') + std::string(100, ']'), "the release description is nested too deeply"},
      {std::string(kMaxReleaseDescription + 1, ' '), "the release description is too large"},
  };
  for (const auto& c : cases) {
    auto checked = check_release_description(c.text, "0.0.17", kUpdatePlatform, false);
    EXPECT_FALSE(checked.release) << c.error;
    EXPECT_EQ(checked.error, c.error) << c.text.substr(0, 80);
  }
}

TEST(Release, UpdateAddresses) {
  for (const char* ok : {"https://updates.example/downloads/latest.json", "HTTPS://u.example:8443/x",
                         "http://127.0.0.1:54329/downloads/latest.json", "http://localhost/x", "http://[::1]:80/x"}) {
    EXPECT_TRUE(update_url_allowed(ok)) << ok;
  }
  for (const char* bad : {"http://updates.example/x", "http://127.0.0.1@evil.example/x", "ftp://u.example/x",
                          "https://", "https://u.example/a b", "https://u.example/\r\nX: y", "localhost/x",
                          "http://127.0.0.1.evil.example/x"}) {
    EXPECT_FALSE(update_url_allowed(bad)) << bad;
  }
}

// The executable is returned and errors come through the out-parameter. Empty, truncated and
// non-gzip input all give the same message.
TEST(Release, ExtractsTheHostFromItsArchive) {
  std::string error;
  auto exe = extract_host_executable(update_fixture("release.tar.gz"), &error);
  ASSERT_TRUE(exe) << error;
  EXPECT_EQ(*exe, "\x7f" "ELF fixture host executable\n");

  const std::string archive = update_fixture("release.tar.gz");
  struct Case {
    std::string bytes;
    const char* error;
  } cases[] = {
      {"", "the release archive is not a complete gzip file"},
      {archive.substr(0, archive.size() - 12), "the release archive is not a complete gzip file"},
      {"plain text", "the release archive is not a complete gzip file"},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(extract_host_executable(c.bytes, &error));
    EXPECT_EQ(error, c.error);
  }
}

// Read in binary mode so the bytes compare exactly.
std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The new content replaces the old in one rename and gets mode 0755. The directory holds only the
// target afterwards, so the temporary file did not remain.
TEST(Release, InstallReplacesTheExecutableInOneStep) {
  TempDir dir;
  const auto target = dir.path / "halvane";
  { std::ofstream(target) << "old"; }
  ASSERT_EQ(install_executable(target, "new version"), std::nullopt);
  EXPECT_EQ(read_file(target), "new version");
  struct stat st {};
  ASSERT_EQ(stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  // Nothing is left beside it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path), {}), 1);

  // A directory that cannot be written: the running version stays as it was.
  if (geteuid() != 0) {
    // Root ignores directory permissions, so this part runs only for other users. Mode 0555 stops
    // a new file being made there; 0755 is restored before the directory is used again.
    chmod(dir.path.c_str(), 0555);
    EXPECT_NE(install_executable(target, "newer"), std::nullopt);
    chmod(dir.path.c_str(), 0755);
    EXPECT_EQ(read_file(target), "new version");
  }
  // The target is a directory: rename fails, the temporary file is removed.
  std::filesystem::create_directory(dir.path / "sub");
  // Renaming onto a directory fails. The directory then holds only "halvane" and "sub", so the
  // temporary file was removed.
  EXPECT_NE(install_executable(dir.path / "sub", "x"), std::nullopt);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path), {}), 2);
}

}  // namespace
}  // namespace halvane
