/*
 * Classifies page requests against the application origin. Same-origin URLs are served from
 * content, main-frame navigations to web or mail links go to the user's browser, other navigations
 * and scripts are blocked, and all remaining requests pass.
 */
#include "request_policy.h"

namespace halvane {

std::optional<std::string_view> path_in_origin(std::string_view origin, std::string_view url) {
  // A plain prefix match on the whole origin string, scheme included.
  if (url.size() < origin.size() || url.substr(0, origin.size()) != origin) return std::nullopt;
  std::string_view rest = url.substr(origin.size());
  if (rest.empty()) return std::string_view("/");
  if (rest.front() != '/') return std::nullopt;  // "origin.evil", "origin:8443", "origin@host"
  return rest;
}

bool is_external_link(std::string_view url) {
  if (url.empty() || url.size() > 8192) return false;
  for (unsigned char c : url) {
    if (c <= 0x20 || c >= 0x7f) return false;
  }
  for (std::string_view scheme : {"https://", "http://", "mailto:"}) {
    if (url.size() > scheme.size() && url.substr(0, scheme.size()) == scheme) return true;
  }
  return false;
}

RequestAction decide_request(std::string_view origin, const PageRequest& request) {
  // Same-origin URLs are served before the kind is checked, so the app's own scripts and subframe
  // navigations pass.
  if (path_in_origin(origin, request.url)) return RequestAction::ServeContent;
  switch (request.kind) {
    case RequestKind::Navigation:
      // Subframe navigations and links with other schemes are blocked.
      return request.main_frame && is_external_link(request.url) ? RequestAction::OpenExternally : RequestAction::Block;
    case RequestKind::Script:
      return RequestAction::Block;
    case RequestKind::Other:
      break;
  }
  return RequestAction::Allow;
}

}  // namespace halvane
