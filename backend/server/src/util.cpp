/*
 * Implements the server's shared helpers: base64url, hex, randomness, UUIDs, SHA-256 and HMAC on
 * top of libsodium, URL and query-string coding, UTC time text, a JSON nesting guard in front of
 * parsing, and checks on header values, origins, UTF-8 and object names. Each libsodium caller
 * first runs ensure_sodium, so the library is initialised once, on first use. RateLimiter keeps a
 * token bucket per key. KeyedLimiter counts the slots held per key and parks extra callers on that
 * key's condition variable until a Slot destructor releases a slot.
 */
#include "util.hpp"

#include <sodium.h>

#include <chrono>
#include <ctime>
#include <string>
#include <stdexcept>

namespace halvane {

namespace {
struct SodiumInit {
  SodiumInit() {
    if (sodium_init() < 0) throw std::runtime_error("libsodium initialisation failed");
  }
};
// A function-local static is constructed once, even under concurrent first calls. If sodium_init
// fails, the exception reaches the caller and the next call tries again.
void ensure_sodium() { static SodiumInit init; }
}  // namespace

std::string base64url_encode(std::string_view data) {
  ensure_sodium();
  // The encoded length counts a trailing NUL, so the buffer is one byte too long until it is cut
  // to the C-string length below. For example, 3 bytes encode to 4 characters in a 5-byte buffer.
  std::string out(sodium_base64_encoded_len(data.size(), sodium_base64_VARIANT_URLSAFE_NO_PADDING), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                    sodium_base64_VARIANT_URLSAFE_NO_PADDING);
  out.resize(std::char_traits<char>::length(out.c_str()));
  return out;
}

std::optional<std::string> base64url_decode(std::string_view text) {
  ensure_sodium();
  // Decoded data is never longer than its text, so text.size() bytes always suffice.
  std::string out(text.size(), '\0');
  size_t len = 0;
  const char* end = nullptr;
  // A non-zero result, or decoding that stops before the end of the text (such as on an unexpected
  // character), yields nullopt.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                        &len, &end, sodium_base64_VARIANT_URLSAFE_NO_PADDING) != 0 ||
      end != text.data() + text.size())
    return std::nullopt;
  out.resize(len);
  return out;
}

std::string hex_encode(std::string_view data) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  out.reserve(data.size() * 2);
  for (unsigned char c : data) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

std::string random_bytes(size_t n) {
  ensure_sodium();
  std::string out(n, '\0');
  randombytes_buf(out.data(), n);
  return out;
}

std::string random_token(size_t bytes) { return base64url_encode(random_bytes(bytes)); }

std::string uuid_v4() {
  std::string b = random_bytes(16);
  // Sets the version nibble to 4 and the top two bits of byte 8 to 10, as RFC 4122 requires for
  // random UUIDs.
  b[6] = static_cast<char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<char>((b[8] & 0x3f) | 0x80);
  std::string h = hex_encode(b);
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" + h.substr(20);
}

std::string sha256(std::string_view data) {
  ensure_sodium();
  std::string out(crypto_hash_sha256_BYTES, '\0');
  crypto_hash_sha256(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(data.data()),
                     data.size());
  return out;
}

std::string sha256_hex(std::string_view data) { return hex_encode(sha256(data)); }

std::string hmac_sha256(std::string_view key, std::string_view data) {
  ensure_sodium();
  crypto_auth_hmacsha256_state st;
  crypto_auth_hmacsha256_init(&st, reinterpret_cast<const unsigned char*>(key.data()), key.size());
  crypto_auth_hmacsha256_update(&st, reinterpret_cast<const unsigned char*>(data.data()), data.size());
  std::string out(crypto_auth_hmacsha256_BYTES, '\0');
  crypto_auth_hmacsha256_final(&st, reinterpret_cast<unsigned char*>(out.data()));
  return out;
}

bool constant_time_equal(std::string_view a, std::string_view b) {
  // Sizes are compared openly; only the bytes go through sodium_memcmp's constant-time comparison.
  if (a.size() != b.size()) return false;
  return sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

static int hexval(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string url_decode(std::string_view s, bool plus_as_space) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    // An escape needs two hex digits after '%'. Otherwise the '%' is copied as is, so "%zz" stays
    // "%zz".
    if (c == '%' && i + 2 < s.size()) {
      int h = hexval(s[i + 1]), l = hexval(s[i + 2]);
      if (h >= 0 && l >= 0) {
        out += static_cast<char>(h * 16 + l);
        i += 2;
        continue;
      }
    }
    out += (c == '+' && plus_as_space) ? ' ' : c;
  }
  return out;
}

std::string url_encode(std::string_view s) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += digits[c >> 4];
      out += digits[c & 15];
    }
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> parse_query_string(std::string_view q) {
  std::vector<std::pair<std::string, std::string>> out;
  size_t pos = 0;
  // Empty pieces are skipped, so "a=1&&b" gives ("a","1") and ("b",""). A piece without '='
  // becomes a key with an empty value.
  while (pos <= q.size()) {
    size_t amp = q.find('&', pos);
    if (amp == std::string_view::npos) amp = q.size();
    std::string_view part = q.substr(pos, amp - pos);
    if (!part.empty()) {
      size_t eq = part.find('=');
      if (eq == std::string_view::npos)
        out.emplace_back(url_decode(part), "");
      else
        out.emplace_back(url_decode(part.substr(0, eq)), url_decode(part.substr(eq + 1)));
    }
    pos = amp + 1;
  }
  return out;
}

int64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::string iso_time(int64_t t) {
  std::time_t tt = static_cast<std::time_t>(t);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[32];
  // Uses UTC via gmtime_r. For example, 0 becomes "1970-01-01T00:00:00Z".
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

std::string to_lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t' || s[b] == '\r' || s[b] == '\n')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r' || s[e - 1] == '\n')) --e;
  return std::string(s.substr(b, e - b));
}

bool json_depth_within(std::string_view text, size_t max_depth) {
  size_t depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      // A backslash skips the next byte, so an escaped quote does not end the string.
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > max_depth) return false;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return true;
}

nlohmann::json parse_json(std::string_view text) {
  if (!json_depth_within(text)) return nlohmann::json(nlohmann::json::value_t::discarded);
  // With exceptions off, nlohmann returns a discarded value on malformed text, so both failure
  // paths look the same to callers.
  return nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
}

// Compact output. Invalid UTF-8 is replaced with U+FFFD instead of throwing.
std::string dump_json(const nlohmann::json& j) { return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); }

bool header_value_ok(std::string_view value) {
  if (value.size() > kMaxHeaderValue) return false;
  for (unsigned char c : value)
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  return true;
}

std::string url_origin(std::string_view url) {
  // Whitespace, control bytes and backslashes anywhere refuse the whole address, before any
  // splitting.
  for (unsigned char c : url)
    if (c <= 0x20 || c == 0x7f || c == '\\') return "";
  size_t colon = url.find("://");
  if (colon == std::string_view::npos) return "";
  std::string scheme = to_lower(url.substr(0, colon));
  if (scheme != "http" && scheme != "https" && scheme != "halvane") return "";
  std::string_view rest = url.substr(colon + 3);
  // The authority runs up to the first '/', '?' or '#', or to the end.
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (authority.empty() || authority.find('@') != std::string_view::npos || authority.find('%') != std::string_view::npos)
    return "";
  std::string host;
  std::string_view port;
  if (authority.front() == '[') {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return "";
    std::string_view inner = authority.substr(1, close - 1);
    // A bracketed host may hold only hex digits, ':' and '.'. It is lower-cased inside the
    // brackets.
    if (inner.empty() || inner.find_first_not_of("0123456789abcdefABCDEF:.") != std::string_view::npos) return "";
    host = "[" + to_lower(inner) + "]";
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return "";
      port = after.substr(1);
      if (port.empty()) return "";
    }
  } else {
    size_t pc = authority.find(':');
    std::string_view name = authority.substr(0, pc);
    if (pc != std::string_view::npos) {
      port = authority.substr(pc + 1);
      if (port.empty()) return "";
    }
    // 253 is the longest DNS name. A leading '.' or '-' is refused.
    if (name.empty() || name.size() > 253 || name.front() == '.' || name.front() == '-') return "";
    for (char c : name)
      if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.'))
        return "";
    host = to_lower(name);
  }
  if (!port.empty()) {
    // At most five digits, so stoul cannot overflow and the range check below decides.
    if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string_view::npos) return "";
    unsigned long n = std::stoul(std::string(port));
    if (n == 0 || n > 65535) return "";
    if ((scheme == "http" && n == 80) || (scheme == "https" && n == 443)) port = {};
    else return scheme + "://" + host + ":" + std::to_string(n);
  }
  return scheme + "://" + host;
}

bool loopback_origin(const std::string& origin) {
  for (const char* l : {"http://localhost", "http://127.0.0.1", "http://[::1]"}) {
    std::string base = l;
    if (origin == base || origin.rfind(base + ":", 0) == 0) return true;
  }
  return false;
}

bool RateLimiter::allow(const std::string& key) {
  auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(mu_);
  // Past 100000 keys every bucket is dropped, and all keys start again full.
  if (buckets_.size() > 100000) buckets_.clear();
  // A key seen for the first time starts with a full bucket of burst_ tokens.
  auto& [tokens, at] = buckets_.try_emplace(key, burst_, now).first->second;
  // Refills by elapsed time, capped at burst_. For example, burst 5, 2 per second, 0 tokens and
  // 1.5 s since the last call gives 3 tokens.
  tokens = std::min(burst_, tokens + std::chrono::duration<double>(now - at).count() * per_second_);
  at = now;
  if (tokens < 1) return false;
  tokens -= 1;
  return true;
}

KeyedLimiter::Slot KeyedLimiter::acquire(const std::string& key, std::chrono::milliseconds wait) {
  std::unique_lock lock(mu_);
  Entry& e = keys_[key];  // nodes of an unordered_map stay put while others come and go
  if (e.held >= per_key_) {
    ++e.waiting;
    // The predicate guards against spurious wakeups. The lock is released while waiting and held
    // again when the wait returns.
    bool got = e.cv.wait_for(lock, wait, [&] { return e.held < per_key_; });
    --e.waiting;
    if (!got) {
      // On timeout, an entry nobody holds or waits on is erased so the map does not keep idle
      // keys. The empty Slot tests false.
      if (e.held == 0 && e.waiting == 0) keys_.erase(key);
      return Slot();
    }
  }
  ++e.held;
  return Slot(this, key);
}

// Called only from Slot's destructor, once per slot handed out by acquire.
void KeyedLimiter::release(const std::string& key) {
  std::lock_guard lock(mu_);
  auto it = keys_.find(key);
  // An unknown key is ignored.
  if (it == keys_.end()) return;
  Entry& e = it->second;
  --e.held;
  if (e.waiting) e.cv.notify_one();  // under the lock: the entry may go once it is released
  else if (e.held == 0) keys_.erase(it);
}

bool valid_utf8(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    // n is the count of continuation bytes the lead byte announces. 4 marks a byte that cannot
    // start a sequence: a stray continuation byte or 0xF8 and above.
    size_t n = c < 0x80 ? 0 : (c >> 5) == 0x6 ? 1 : (c >> 4) == 0xe ? 2 : (c >> 3) == 0x1e ? 3 : 4;
    // For n > 0 the sequence must end inside the text. For example, a lone "\xC3" gives i=0, n=1,
    // 1 >= 1, so false. For ASCII the test never fails.
    if (n == 4 || i + n >= text.size() + (n ? 0 : 1)) return false;
    // Keeps only the payload bits of the lead byte. Each continuation byte then adds six more.
    uint32_t cp = n == 0 ? c : n == 1 ? (c & 0x1f) : n == 2 ? (c & 0x0f) : (c & 0x07);
    for (size_t k = 1; k <= n; ++k) {
      unsigned char d = static_cast<unsigned char>(text[i + k]);
      if ((d >> 6) != 0x2) return false;
      cp = (cp << 6) | (d & 0x3f);
    }
    // No overlong forms, surrogates or values above U+10FFFF.
    if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) || cp > 0x10ffff ||
        (cp >= 0xd800 && cp <= 0xdfff))
      return false;
    i += n + 1;
  }
  return true;
}

bool valid_object_name(const std::string& name) {
  // UTF-8 is checked first, so the byte checks below see only well-formed text.
  if (!valid_utf8(name)) return false;
  if (name.empty() || name.size() > 1024 || name.front() == '/' || name.back() == '/') return false;
  size_t start = 0;
  while (true) {
    size_t end = name.find('/', start);
    std::string seg = name.substr(start, end == std::string::npos ? std::string::npos : end - start);
    // "a//b", "a/./b" and "../x" all fail here. The leading and trailing slashes were refused
    // above.
    if (seg.empty() || seg == "." || seg == "..") return false;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  // Control bytes are 0x00 to 0x1F and 0x7F. Bytes from 0x80 up are allowed as parts of UTF-8
  // characters.
  for (unsigned char c : name)
    if (c < 0x20 || c == 0x7f || c == '\\') return false;
  return true;
}

}  // namespace halvane
