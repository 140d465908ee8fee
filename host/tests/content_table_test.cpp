/*
 * Checks ContentTable against a small fixture table and the real embedded content. The tests cover
 * path lookup order, that each entry is found by its key and decompresses to its recorded size,
 * content types by extension with sniffing as fallback, and how request paths are decoded. The
 * embedded test checks that every route path serves the same page shell as "/login.html".
 */
#include <gtest/gtest.h>

#include "core/content_table.h"
#include "core/mime.h"

extern const halvane::ContentTableData halvane_fixture_content;

namespace halvane {
namespace {

const ContentTable& fixture() {
  // Built once on first use and shared by all tests.
  static const ContentTable table(halvane_fixture_content);
  return table;
}

std::string served(const ContentTable& table, std::string_view path) {
  const ContentEntry* e = table.lookup(path);
  return e ? e->key : "<none>";
}

TEST(ContentTable, LookupFollowsTheServingOrder) {
  // Tried in turn: the exact key, the key plus ".html", the key plus "/index.html", then
  // "/index.html" for anything else. For example, "/tiers" misses, then hits "/tiers.html".
  struct Case { const char* path; const char* key; } cases[] = {
      {"/tiers.html", "/tiers.html"},
      {"/tiers", "/tiers.html"},               // path + ".html"
      {"/docs", "/docs/index.html"},           // path + "/index.html"
      {"/docs/", "/docs/index.html"},
      {"/", "/index.html"},
      {"/no/such/page", "/index.html"},        // entry page last
      {"/invite/[code].html", "/invite/[code].html"},
      {"/invite/x7Kq2", "/index.html"},        // a real code is not an entry: the client reads the address
      {"/TIERS", "/index.html"},               // keys are case-sensitive
  };
  for (const auto& c : cases) EXPECT_EQ(served(fixture(), c.path), c.key) << c.path;
}

TEST(ContentTable, EveryEntryIsFoundByItsOwnKeyAndDecompressesToTheFile) {
  // The fixture holds nine entries.
  ASSERT_EQ(fixture().size(), 9u);
  for (uint32_t i = 0; i < fixture().size(); ++i) {
    const ContentEntry& e = fixture().at(i);
    EXPECT_EQ(fixture().find(e.key), &e) << e.key;
    auto bytes = fixture().read(e);
    ASSERT_TRUE(bytes) << e.key;
    // Each read must give back the full uncompressed length recorded in the entry.
    EXPECT_EQ(bytes->size(), e.size);
  }
  EXPECT_EQ(*fixture().read(*fixture().find("/tiers.html")), "<!DOCTYPE html><title>tiers</title>\n");
}

TEST(ContentTable, ContentTypesByExtensionElseSniffed) {
  struct Case { const char* key; const char* type; } cases[] = {
      {"/index.html", "text/html; charset=utf-8"},
      {"/manifest.webmanifest", "application/manifest+json"},
      {"/favicon.ico", "image/x-icon"},
      {"/pixel", "image/png"},
      {"/module", "application/wasm"},
      {"/README", "text/plain; charset=utf-8"},
  };
  for (const auto& c : cases) {
    const ContentEntry* e = fixture().find(c.key);
    ASSERT_TRUE(e) << c.key;
    EXPECT_STREQ(e->content_type, c.type) << c.key;
  }
}

TEST(ContentTable, SniffingRecognisesCommonFormats) {
  EXPECT_EQ(sniff_content_type("\xff\xd8\xff\xe0"), "image/jpeg");
  // Leading whitespace is skipped, and the doctype matches regardless of case.
  EXPECT_EQ(sniff_content_type("  <!doctype HTML><p>"), "text/html; charset=utf-8");
  EXPECT_EQ(sniff_content_type("{\"a\":1}"), "application/json");
  // The explicit length keeps the embedded NUL byte, which a plain C string would cut short.
  EXPECT_EQ(sniff_content_type(std::string_view("\x01\x02\x00\xff", 4)), "application/octet-stream");
  // Extensions match regardless of case, and only the last dot of the last segment counts, so
  // "/dir.d/noext" has none.
  EXPECT_EQ(content_type_for_extension("/assets/app.4f2a.JS"), "text/javascript; charset=utf-8");
  EXPECT_EQ(content_type_for_extension("/noext"), "");
  EXPECT_EQ(content_type_for_extension("/dir.d/noext"), "");
}

TEST(ContentTable, RequestPathsAreDecodedBeforeLookup) {
  // Percent escapes are decoded before lookup, so the encoded bracket path reaches the "[code]"
  // entry.
  EXPECT_EQ(request_path_to_key("/invite/%5Bcode%5D.html"), "/invite/[code].html");
  // The query and fragment are dropped; the "%2F" inside the query is never decoded.
  EXPECT_EQ(request_path_to_key("/(auth)/login.html?next=%2F#x"), "/(auth)/login.html");
  EXPECT_EQ(request_path_to_key(""), "/");
  // A truncated escape, a non-hex escape, an encoded NUL or a path without a leading slash gives
  // no key.
  EXPECT_EQ(request_path_to_key("/bad%2"), std::nullopt);
  EXPECT_EQ(request_path_to_key("/bad%zz"), std::nullopt);
  EXPECT_EQ(request_path_to_key("/nul%00byte"), std::nullopt);
  EXPECT_EQ(request_path_to_key("relative"), std::nullopt);
}

// The real table built from the client build: every route path has the page shell.
TEST(EmbeddedContent, HoldsThePageShellUnderEveryRoutePath) {
  const ContentTable& table = embedded_content();
  // The login page serves as the reference shell that the other route paths are compared with byte
  // for byte.
  const ContentEntry* login = table.find("/login.html");
  ASSERT_TRUE(login);
  auto shell = table.read(*login);
  ASSERT_TRUE(shell);
  for (const char* path : {"/check-email.html", "/tiers.html", "/+not-found.html", "/(auth)/login.html",
                           "/(shell)/friends.html", "/(shell)/index.html"}) {
    const ContentEntry* e = table.find(path);
    ASSERT_TRUE(e) << path;
    EXPECT_EQ(*table.read(*e), *shell) << path;
  }
  EXPECT_STREQ(table.lookup("/tiers")->key, "/tiers.html");
  // Like "/invite/x7Kq2" in the fixture, a concrete join code falls through to the entry page.
  EXPECT_STREQ(table.lookup("/join/AbC123")->key, "/index.html");
  for (const char* path : {"/account-switch.html", "/auth/callback.html", "/invite/[code].html", "/join/[code].html",
                           "/_sitemap.html", "/privacy.html", "/terms.html", "/backgrounds/cobblestone.jpg",
                           "/backgrounds/synthwave-background.png"}) {
    EXPECT_TRUE(table.find(path)) << path;
  }
  EXPECT_STREQ(table.find("/manifest.webmanifest")->content_type, "application/manifest+json");
  EXPECT_STREQ(table.find("/favicon.ico")->content_type, "image/x-icon");
  EXPECT_STREQ(table.find("/backgrounds/cobblestone.jpg")->content_type, "image/jpeg");
}

}  // namespace
}  // namespace halvane
