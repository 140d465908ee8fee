// Small helpers shared by the server: encodings, hashing, randomness, time.
#pragma once
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace halvane {

std::string base64url_encode(std::string_view data);
std::optional<std::string> base64url_decode(std::string_view text);
std::string hex_encode(std::string_view data);
std::string random_bytes(size_t n);
std::string random_token(size_t bytes = 32);  // url-safe text
std::string uuid_v4();
std::string sha256(std::string_view data);     // raw digest
std::string sha256_hex(std::string_view data);
std::string hmac_sha256(std::string_view key, std::string_view data);
bool constant_time_equal(std::string_view a, std::string_view b);

std::string url_decode(std::string_view s, bool plus_as_space = true);
std::string url_encode(std::string_view s);
// Splits a query string into decoded key/value pairs, in order.
std::vector<std::pair<std::string, std::string>> parse_query_string(std::string_view q);

int64_t now_seconds();
std::string iso_time(int64_t epoch_seconds);
std::string to_lower(std::string_view s);
std::string trim(std::string_view s);

// Deepest nesting of arrays and objects accepted in any JSON text the server reads.
constexpr size_t kMaxJsonDepth = 256;
// Does `text` nest arrays/objects at most `max_depth` deep? A byte scan (strings skipped), no parse.
bool json_depth_within(std::string_view text, size_t max_depth = kMaxJsonDepth);

// Parses JSON text; a discarded value when it is not JSON or nests deeper than kMaxJsonDepth.
nlohmann::json parse_json(std::string_view text);
// JSON text of `j`; invalid UTF-8 in its strings is replaced rather than thrown on.
std::string dump_json(const nlohmann::json& j);

// Longest header value the server writes; longer ones are refused rather than sent.
constexpr size_t kMaxHeaderValue = 8 * 1024;
// May `value` be written as an HTTP header value: bounded, no control characters (tab excepted)?
bool header_value_ok(std::string_view value);

// The origin ("scheme://host[:port]", lower-case, default port left out) of an absolute http(s) or
// halvane address; empty when the text is not one: other schemes, user info, bad hosts or ports,
// backslashes, spaces or control characters.
std::string url_origin(std::string_view url);
// Is `origin` (from url_origin) a loopback development server: http on localhost, 127.0.0.1 or [::1]?
bool loopback_origin(const std::string& origin);

// Token buckets by key: `burst` requests at once, refilled at `per_second`.
class RateLimiter {
 public:
  RateLimiter(double burst, double per_second) : burst_(burst), per_second_(per_second) {}
  bool allow(const std::string& key);

 private:
  double burst_, per_second_;
  std::mutex mu_;
  std::unordered_map<std::string, std::pair<double, std::chrono::steady_clock::time_point>> buckets_;
};

// At most `per_key` holders of a slot per key at a time; further callers wait their turn up to a timeout.
class KeyedLimiter {
 public:
  explicit KeyedLimiter(size_t per_key) : per_key_(per_key) {}
  class Slot {
   public:
    Slot() = default;
    Slot(KeyedLimiter* owner, std::string key) : owner_(owner), key_(std::move(key)) {}
    Slot(Slot&& o) noexcept : owner_(std::exchange(o.owner_, nullptr)), key_(std::move(o.key_)) {}
    Slot& operator=(Slot&&) = delete;
    ~Slot() {
      if (owner_) owner_->release(key_);
    }
    explicit operator bool() const { return owner_ != nullptr; }

   private:
    KeyedLimiter* owner_ = nullptr;
    std::string key_;
  };
  // A slot for `key`, or an empty one when none came free within `wait`.
  Slot acquire(const std::string& key, std::chrono::milliseconds wait);

 private:
  void release(const std::string& key);
  // Each key has its own waiters, so a release wakes one caller of that key and nobody else.
  struct Entry {
    size_t held = 0, waiting = 0;
    std::condition_variable cv;
  };
  size_t per_key_;
  std::mutex mu_;
  std::unordered_map<std::string, Entry> keys_;
};

// Is `text` well-formed UTF-8?
bool valid_utf8(std::string_view text);

// Is `name` an acceptable storage object name: UTF-8 of 1 to 1024 bytes, no empty, "." or ".." segments, no leading
// or trailing "/", no control characters or backslashes?
bool valid_object_name(const std::string& name);

}  // namespace halvane
