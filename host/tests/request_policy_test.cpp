/*
 * Checks the webview request rules against the app origin kOrigin. path_in_origin returns a path
 * only when scheme, host and port match the origin exactly. decide_request maps a page request to
 * serving, opening externally, blocking or letting it through. is_external_link admits only
 * well-formed https and mailto addresses. Case lists run in loops, with the failing URL streamed
 * into each message.
 */
#include "core/request_policy.h"

#include <gtest/gtest.h>

namespace halvane {
namespace {

constexpr std::string_view kOrigin = "https://halvane.localhost";

TEST(RequestPolicy, PathInOriginNeedsTheExactOrigin) {
  // The query string stays with the returned path, and a bare origin yields "/".
  EXPECT_EQ(path_in_origin(kOrigin, "https://halvane.localhost/tiers?x=1"), "/tiers?x=1");
  EXPECT_EQ(path_in_origin(kOrigin, "https://halvane.localhost"), "/");
  // Each URL contains the origin text without being the origin: a longer host, an explicit port,
  // userinfo before another host, plain http, or the origin inside another site's path.
  for (std::string_view url : {"https://halvane.localhost.evil.example/index.html", "https://halvane.localhost:8443/",
                               "https://halvane.localhost@evil.example/", "http://halvane.localhost/index.html",
                               "https://evil.example/https://halvane.localhost/"}) {
    EXPECT_FALSE(path_in_origin(kOrigin, url)) << url;
  }
}

TEST(RequestPolicy, OnlyTheAppOriginRunsScriptsAndOtherPagesGoToTheBrowser) {
  struct Case {
    // A navigation's third field separates a top-level page (true) from a frame (false), as the
    // case comment shows.
    PageRequest request;
    RequestAction action;
  } cases[] = {
      {{"https://halvane.localhost/index.html", RequestKind::Navigation, true}, RequestAction::ServeContent},
      {{"https://halvane.localhost/assets/app.js", RequestKind::Script}, RequestAction::ServeContent},
      {{"https://example.com/page", RequestKind::Navigation, true}, RequestAction::OpenExternally},
      {{"http://example.com/", RequestKind::Navigation, true}, RequestAction::OpenExternally},
      // A frame of another origin never loads; nor do foreign scripts or odd schemes.
      {{"https://example.com/frame", RequestKind::Navigation, false}, RequestAction::Block},
      {{"https://cdn.example/x.js", RequestKind::Script}, RequestAction::Block},
      {{"file:///etc/passwd", RequestKind::Navigation, true}, RequestAction::Block},
      {{"https://halvane.localhost.evil.example/", RequestKind::Navigation, true}, RequestAction::OpenExternally},
      // The Backend and media go to the network.
      {{"http://127.0.0.1:54321/rest/v1/users", RequestKind::Other}, RequestAction::Allow},
  };
  for (const auto& c : cases) EXPECT_EQ(decide_request(kOrigin, c.request), c.action) << c.request.url;
}

TEST(RequestPolicy, ExternalLinksAreOnlyPlainWebAndMailAddresses) {
  EXPECT_TRUE(is_external_link("https://example.com/a?b=c#d"));
  EXPECT_TRUE(is_external_link("mailto:someone@example.com"));
  // Rejected in turn: empty text, a scheme with no host, script and file schemes, an option-like
  // string, embedded space or newline, and an unlisted scheme.
  for (std::string_view url : {"", "https://", "javascript:alert(1)", "file:///etc/passwd", "--help",
                               "https://example.com/ spaced", "https://example.com/\nnext", "smb://host/share"}) {
    EXPECT_FALSE(is_external_link(url)) << url;
  }
  // An otherwise valid https URL of over 9000 characters is refused, so some length bound applies.
  EXPECT_FALSE(is_external_link("https://example.com/" + std::string(9000, 'a')));
}

}  // namespace
}  // namespace halvane
