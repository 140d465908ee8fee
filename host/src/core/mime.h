// Content types of served files: by extension, else sniffed from the first bytes.
#pragma once

#include <string>
#include <string_view>

namespace halvane {

// Content type for a key's extension, or empty when the extension says nothing.
std::string_view content_type_for_extension(std::string_view key);

// Content type recognised from the bytes themselves (magic numbers, markup, JSON, text).
std::string_view sniff_content_type(std::string_view bytes);

inline std::string content_type_of(std::string_view key, std::string_view bytes) {
  auto by_ext = content_type_for_extension(key);
  return std::string(by_ext.empty() ? sniff_content_type(bytes) : by_ext);
}

}  // namespace halvane
