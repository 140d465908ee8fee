// What the host does with the page's requests: the application's own origin is served from the
// content table, web links open in the user's browser, and nothing else may run scripts.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace halvane {

// The origin the embedded content is served under (a secure context, never resolved on the network).
inline constexpr std::string_view kAppOrigin = "https://halvane.localhost";

enum class RequestAction {
  ServeContent,    // from the content table
  Allow,           // to the network (Backend, media)
  Block,           // refused
  OpenExternally,  // refused here, handed to the user's browser
};

enum class RequestKind { Navigation, Script, Other };

struct PageRequest {
  std::string_view url;
  RequestKind kind = RequestKind::Other;
  bool main_frame = false;  // navigations only
};

// The path of `url` when it belongs to `origin` ("origin/..." or "origin" itself), else nothing.
std::optional<std::string_view> path_in_origin(std::string_view origin, std::string_view url);

// An address the user's browser may be asked to open: http, https or mailto, printable ASCII only,
// at most 8 KiB.
bool is_external_link(std::string_view url);

RequestAction decide_request(std::string_view origin, const PageRequest& request);

}  // namespace halvane
