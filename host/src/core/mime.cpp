/*
 * Picks a MIME type for content, either from a path's extension or by looking at its bytes.
 * content_type_for_extension matches the last extension of the last path segment,
 * case-insensitively, against a fixed list. sniff_content_type checks binary signatures first and
 * then text markers in the first 512 bytes, falling back to JSON, plain text or octet-stream. An
 * empty result from the extension lookup means "unknown", so a caller can fall back to sniffing.
 */
#include "mime.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <utility>

namespace halvane {

namespace {

// Extensions are stored lowercase and scanned linearly.
constexpr std::array<std::pair<std::string_view, std::string_view>, 27> kByExtension{{
    {"html", "text/html; charset=utf-8"},
    {"htm", "text/html; charset=utf-8"},
    {"js", "text/javascript; charset=utf-8"},
    {"mjs", "text/javascript; charset=utf-8"},
    {"cjs", "text/javascript; charset=utf-8"},
    {"css", "text/css; charset=utf-8"},
    {"wasm", "application/wasm"},
    {"json", "application/json"},
    {"map", "application/json"},
    {"webmanifest", "application/manifest+json"},
    {"png", "image/png"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"ico", "image/x-icon"},
    {"gif", "image/gif"},
    {"webp", "image/webp"},
    {"avif", "image/avif"},
    {"svg", "image/svg+xml"},
    {"woff", "font/woff"},
    {"woff2", "font/woff2"},
    {"ttf", "font/ttf"},
    {"otf", "font/otf"},
    {"txt", "text/plain; charset=utf-8"},
    {"mp3", "audio/mpeg"},
    {"ogg", "audio/ogg"},
    {"wav", "audio/wav"},
    {"mp4", "video/mp4"},
}};

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// Lowercases only s, so the prefix itself must be written in lowercase.
bool starts_with_nocase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(s[i])) != prefix[i]) return false;
  }
  return true;
}

// Rejects ASCII control characters except newline, carriage return, tab and form feed, and lead or
// continuation bytes that do not fit the UTF-8 pattern.
bool valid_utf8_text(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (c < 0x20 && c != '\n' && c != '\r' && c != '\t' && c != '\f') return false;
      ++i;
      continue;
    }
    // The lead byte's high bits give the sequence length of 2, 3 or 4 bytes; a stray continuation
    // byte gives 0 and fails.
    size_t len = (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : (c >> 3) == 0x1e ? 4 : 0;
    if (len == 0) return false;
    for (size_t k = 1; k < len; ++k) {
      if (i + k >= s.size()) return true;  // a sequence cut off by the sniff window
      if ((static_cast<unsigned char>(s[i + k]) & 0xc0) != 0x80) return false;
    }
    i += len;
  }
  return true;
}

}  // namespace

// "/a/B.PNG" gives "png" and then image/png. "/a.b/c" has no dot after the last slash, and "/x."
// ends in a dot, so both return empty.
std::string_view content_type_for_extension(std::string_view key) {
  auto slash = key.rfind('/');
  auto name = slash == std::string_view::npos ? key : key.substr(slash + 1);
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot + 1 == name.size()) return {};
  std::string ext(name.substr(dot + 1));
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  for (const auto& [e, type] : kByExtension) {
    if (e == ext) return type;
  }
  return {};
}

std::string_view sniff_content_type(std::string_view bytes) {
  // Only the first 512 bytes are examined, and shorter input is taken whole.
  auto head = bytes.substr(0, 512);
  if (starts_with(head, "\x89PNG\r\n\x1a\n")) return "image/png";
  if (starts_with(head, "\xff\xd8\xff")) return "image/jpeg";
  if (starts_with(head, "GIF87a") || starts_with(head, "GIF89a")) return "image/gif";
  if (starts_with(head, "RIFF") && head.size() >= 12 && head.substr(8, 4) == "WEBP") return "image/webp";
  if (starts_with(head, std::string_view("\0asm", 4))) return "application/wasm";
  if (starts_with(head, std::string_view("\0\0\1\0", 4))) return "image/x-icon";
  if (starts_with(head, "%PDF-")) return "application/pdf";
  if (starts_with(head, "wOF2")) return "font/woff2";
  if (starts_with(head, "wOFF")) return "font/woff";

  auto text = head;
  // A UTF-8 byte order mark and leading whitespace are skipped only for the text checks; the
  // binary signatures above test the raw head.
  if (starts_with(text, "\xef\xbb\xbf")) text.remove_prefix(3);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  if (starts_with_nocase(text, "<!doctype html") || starts_with_nocase(text, "<html") ||
      starts_with_nocase(text, "<head") || starts_with_nocase(text, "<body")) {
    return "text/html; charset=utf-8";
  }
  if (starts_with(text, "<svg") || (starts_with(text, "<?xml") && text.find("<svg") != std::string_view::npos)) {
    return "image/svg+xml";
  }
  // JSON is only guessed for input that passes as text, and any other valid text is served as
  // plain.
  if (!valid_utf8_text(head)) return "application/octet-stream";
  if (starts_with(text, "{") || starts_with(text, "[")) return "application/json";
  return "text/plain; charset=utf-8";
}

}  // namespace halvane
