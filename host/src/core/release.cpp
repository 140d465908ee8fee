/*
 * Pure helpers for updating: semantic-version parsing and ordering, a filter for update URLs,
 * validation of a JSON release description, extraction of the host binary from a .tar.gz, and an
 * atomic replacement of the installed binary. check_release_description combines version parsing,
 * comparison and the URL filter into a ReleaseCheck. extract_host_executable and
 * install_executable then work on downloaded bytes and share no state with it. Errors come back as
 * text, and the JSON parser runs in its non-throwing mode.
 */
#include "release.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <cstring>

namespace halvane {

namespace {

// Cap on [ and { nesting, applied before parsing.
constexpr int kMaxJsonDepth = 16;

bool is_number(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::optional<uint64_t> numeric_part(std::string_view s) {
  // Rejects leading zeros ("01") and more than 18 digits, so the value stays below 10^18 and n *
  // 10 + digit cannot overflow; "0" alone is accepted.
  if (!is_number(s) || (s.size() > 1 && s[0] == '0') || s.size() > 18) return std::nullopt;
  uint64_t n = 0;
  for (char c : s) n = n * 10 + static_cast<uint64_t>(c - '0');
  return n;
}

// Semantic-version identifier characters: ASCII letters, digits and hyphen, at least one.
bool identifier_ok(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-';
  });
}

// Keeps empty pieces: "1..2" gives "1", "", "2", and "" gives one empty piece, which callers then
// reject through identifier_ok or numeric_part.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  for (;;) {
    auto at = s.find(sep);
    parts.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return parts;
    s.remove_prefix(at + 1);
  }
}

// Nesting depth of JSON text, counted outside strings, before the parser sees it.
bool json_depth_ok(std::string_view text) {
  // Tracks string state, with escapes, so brackets inside strings such as "[[[" do not count. It
  // returns false as soon as the cap is exceeded and otherwise accepts, leaving malformed text to
  // the parser.
  int depth = 0;
  bool in_string = false, escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxJsonDepth) return false;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return true;
}

// Points into object, so it is valid only while object lives unmodified; null when the field is
// absent or not a string.
const std::string* string_field(const nlohmann::json& object, const char* name) {
  auto it = object.find(name);
  return it != object.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

// Example: "v1.2.3-rc.1+build.5" drops the "v", checks and discards "build.5", keeps prerelease
// {"rc","1"}, then parses 1, 2, 3. Build metadata is split off first because it may itself contain
// hyphens.
std::optional<SemanticVersion> parse_version(std::string_view text) {
  if (text.size() > 256) return std::nullopt;
  if (!text.empty() && text[0] == 'v') text.remove_prefix(1);
  if (auto plus = text.find('+'); plus != std::string_view::npos) {
    for (auto id : split(text.substr(plus + 1), '.')) {
      if (!identifier_ok(id)) return std::nullopt;
    }
    text = text.substr(0, plus);
  }
  SemanticVersion v;
  if (auto dash = text.find('-'); dash != std::string_view::npos) {
    for (auto id : split(text.substr(dash + 1), '.')) {
      // Numeric pre-release identifiers follow numeric_part's rules, so "rc.01" is refused while
      // "rc.1a" passes as text.
      if (!identifier_ok(id) || (is_number(id) && !numeric_part(id))) return std::nullopt;
      v.prerelease.emplace_back(id);
    }
    text = text.substr(0, dash);
  }
  auto core = split(text, '.');
  if (core.size() != 3) return std::nullopt;
  auto major = numeric_part(core[0]), minor = numeric_part(core[1]), patch = numeric_part(core[2]);
  if (!major || !minor || !patch) return std::nullopt;
  v.major = *major;
  v.minor = *minor;
  v.patch = *patch;
  return v;
}

int compare_versions(const SemanticVersion& a, const SemanticVersion& b) {
  auto cmp = [](auto x, auto y) { return x < y ? -1 : x > y ? 1 : 0; };
  if (int c = cmp(a.major, b.major)) return c;
  if (int c = cmp(a.minor, b.minor)) return c;
  if (int c = cmp(a.patch, b.patch)) return c;
  // A pre-release ranks below its release; identifiers compare numerically or as ASCII text.
  if (a.prerelease.empty() != b.prerelease.empty()) return a.prerelease.empty() ? 1 : -1;
  // Compares identifiers pair by pair. For "rc.2" against "rc.10", "rc" ties and both others are
  // numeric; "10" is longer, so 1.0.0-rc.2 < 1.0.0-rc.10.
  for (size_t i = 0; i < std::min(a.prerelease.size(), b.prerelease.size()); ++i) {
    const std::string& x = a.prerelease[i];
    const std::string& y = b.prerelease[i];
    const bool xn = is_number(x), yn = is_number(y);
    if (xn && yn) {
      if (int c = cmp(x.size(), y.size())) return c;  // no leading zeros: longer is larger
      if (int c = cmp(x, y)) return c;
    } else if (xn != yn) {
      // A numeric identifier ranks below a textual one.
      return xn ? -1 : 1;
    } else if (int c = cmp(x, y)) {
      return c;
    }
  }
  // When all shared identifiers are equal, the longer list ranks higher, so 1.0.0-alpha <
  // 1.0.0-alpha.1.
  return cmp(a.prerelease.size(), b.prerelease.size());
}

bool update_url_allowed(std::string_view url) {
  // Any space, control or DEL byte rejects the URL before any parsing.
  if (url.size() > 2048) return false;
  for (char c : url) {
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return false;
  }
  auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return false;
  const std::string scheme = lower(url.substr(0, scheme_end));
  std::string_view rest = url.substr(scheme_end + 3);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (authority.empty() || authority.find('@') != std::string_view::npos) return false;
  if (scheme == "https") return true;
  if (scheme != "http") return false;
  std::string host = lower(authority);
  if (host.front() == '[') {
    host = host.substr(0, host.find(']') + 1);
  } else if (auto colon = host.find(':'); colon != std::string::npos) {
    host = host.substr(0, colon);
  }
  return host == "127.0.0.1" || host == "localhost" || host == "[::1]";
}

ReleaseCheck check_release_description(std::string_view text, std::string_view current_version,
                                       std::string_view platform, bool allow_downgrades) {
  ReleaseCheck out;
  // The comma expression sets the error and returns out with no release.
  if (text.size() > kMaxReleaseDescription) return out.error = "the release description is too large", out;
  if (!json_depth_ok(text)) return out.error = "the release description is nested too deeply", out;
  nlohmann::json raw = nlohmann::json::parse(text, nullptr, false);
  if (raw.is_discarded() || !raw.is_object()) return out.error = "the release description is not a JSON object", out;
  const std::string* version = string_field(raw, "version");
  if (!version) return out.error = "the release description has no version", out;
  auto offered = parse_version(*version);
  if (!offered) return out.error = "the release version is not a semantic version", out;
  auto current = parse_version(current_version);
  if (!current) return out.error = "the host version is not a semantic version", out;
  // These checks run even when no update would be offered, so a malformed description reports an
  // error either way.
  auto platforms = raw.find("platforms");
  if (platforms == raw.end() || !platforms->is_object()) return out.error = "the release description has no platforms", out;
  auto entry = platforms->find(std::string(platform));
  if (entry == platforms->end() || !entry->is_object()) {
    return out.error = "the release has no entry for platform " + std::string(platform), out;
  }
  const std::string* url = string_field(*entry, "url");
  const std::string* signature = string_field(*entry, "signature");
  if (!url || !signature) return out.error = "the release entry needs a url and a signature", out;
  if (!update_url_allowed(*url)) return out.error = "the release url is not an allowed address", out;

  // When the offered version is lower without allow_downgrades, or equal, out carries neither
  // release nor error: no update and no fault.
  const int order = compare_versions(*offered, *current);
  if (order < 0 && !allow_downgrades) return out;
  if (order == 0) return out;
  Release release;
  release.version = *version;
  if (const std::string* notes = string_field(raw, "notes")) release.notes = *notes;
  if (const std::string* date = string_field(raw, "pub_date")) release.pub_date = *date;
  release.url = *url;
  release.signature = *signature;
  // raw is moved only after version, url, signature and the optional fields, all pointers into it,
  // have been copied.
  release.raw = std::move(raw);
  out.release = std::move(release);
  return out;
}

std::optional<std::string> extract_host_executable(std::string_view archive, std::string* error) {
  auto fail = [error](const char* text) -> std::optional<std::string> {
    if (error) *error = text;
    return std::nullopt;
  };
  // gzip, inflated with a bound on the output.
  z_stream zs{};
  // 16 + MAX_WBITS tells zlib to expect a gzip header and trailer instead of a zlib stream.
  if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) return fail("cannot start decompression");
  std::string tar;
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(archive.data()));
  // avail_in is a 32-bit count, so the input length is clamped to UINT32_MAX.
  zs.avail_in = static_cast<uInt>(std::min<size_t>(archive.size(), UINT32_MAX));
  int rc = Z_OK;
  char buffer[1 << 16];
  // Inflates 64 KiB at a time until the stream ends or errors. Z_BUF_ERROR, as from truncated
  // input, also leaves the loop and is reported as incomplete below.
  while (rc == Z_OK) {
    zs.next_out = reinterpret_cast<Bytef*>(buffer);
    zs.avail_out = sizeof buffer;
    rc = inflate(&zs, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) break;
    tar.append(buffer, sizeof buffer - zs.avail_out);
    // The output cap is the executable limit plus 1 MiB, room for the tar headers and padding
    // around the binary.
    if (tar.size() > kMaxHostExecutable + (1u << 20)) {
      inflateEnd(&zs);
      return fail("the release archive is too large");
    }
  }
  inflateEnd(&zs);
  if (rc != Z_STREAM_END) return fail("the release archive is not a complete gzip file");

  // tar: 512-byte headers, each followed by its data rounded up to 512 bytes.
  size_t at = 0;
  // Each pass reads one 512-byte header; an all-zero block marks the end of the archive.
  while (at + 512 <= tar.size()) {
    const char* h = tar.data() + at;
    if (std::all_of(h, h + 512, [](char c) { return c == 0; })) break;
    std::string name(h, strnlen(h, 100));
    // A ustar header may carry a prefix at offset 345, joined in front of the 100-byte name with
    // "/".
    if (std::memcmp(h + 257, "ustar", 5) == 0 && h[345]) name = std::string(h + 345, strnlen(h + 345, 155)) + "/" + name;
    // The size is 12 bytes of octal with optional space or NUL padding: "00000001750 " gives 1000.
    // Padding before the digits is skipped and padding after them ends the number; a value above
    // 2^40 before another digit is refused.
    std::string_view size_field(h + 124, 12);
    uint64_t size = 0;
    bool size_ok = true, digits = false;
    for (char c : size_field) {
      if (c == 0 || c == ' ') {
        if (digits) break;
        continue;
      }
      if (c < '0' || c > '7' || size > (uint64_t{1} << 40)) { size_ok = false; break; }
      size = size * 8 + static_cast<uint64_t>(c - '0');
      digits = true;
    }
    if (!size_ok) return fail("the release archive has an invalid entry");
    at += 512;
    // Compared against the remaining length, so no addition with size can overflow.
    if (size > tar.size() - at) return fail("the release archive is cut short");
    const char type = h[156];
    // Both "./halvane" and "halvane" match.
    if (name.rfind("./", 0) == 0) name.erase(0, 2);
    // Only regular files (type '0' or NUL) match, and the first match wins.
    if ((type == '0' || type == 0) && name == "halvane") {
      std::string exe = tar.substr(at, size);
      // The binary must start with the ELF magic bytes.
      if (exe.size() < 4 || exe.compare(0, 4, "\x7f" "ELF") != 0) return fail("the release's host is not an executable");
      return exe;
    }
    // Skips the data rounded up to whole blocks: 1000 bytes advance 1024.
    at += (size + 511) / 512 * 512;
  }
  return fail("the release archive has no host executable");
}

std::optional<std::string> install_executable(const std::filesystem::path& target, std::string_view executable) {
  const std::filesystem::path dir = target.parent_path();
  // The temporary file sits in the target's directory, so the rename below stays on one filesystem
  // and replaces target in one step.
  std::string tmp = (dir / ".halvane-update-XXXXXX").string();
  int fd = mkstemp(tmp.data());
  if (fd < 0) return "cannot write beside " + target.string() + ": " + std::strerror(errno);
  // Saves errno first, because close and unlink may overwrite it, then removes the temporary file.
  // fd is -1 once closed, so it is never closed twice.
  auto abandon = [&](const std::string& what) {
    int err = errno;
    if (fd >= 0) close(fd);
    unlink(tmp.c_str());
    return what + ": " + std::strerror(err);
  };
  for (size_t done = 0; done < executable.size();) {
    ssize_t n = write(fd, executable.data() + done, executable.size() - done);
    // Interrupted writes are retried and partial writes continue from done; a zero or failed write
    // abandons.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return abandon("cannot write the new version");
    done += static_cast<size_t>(n);
  }
  // The mode is set and the data synced before the rename, so the file that replaces target is
  // complete and executable.
  if (fchmod(fd, 0755) != 0) return abandon("cannot make the new version executable");
  if (fsync(fd) != 0) return abandon("cannot write the new version");
  if (close(fd) != 0) {
    fd = -1;
    return abandon("cannot write the new version");
  }
  fd = -1;
  // If the rename fails, the temporary file is removed and target keeps its old contents.
  if (rename(tmp.c_str(), target.c_str()) != 0) return abandon("cannot switch to the new version");
  // Syncing the directory makes the rename durable. Its failure is ignored because the switch has
  // already happened.
  if (int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    (void)fsync(dfd);
    close(dfd);
  }
  return std::nullopt;
}

}  // namespace halvane
