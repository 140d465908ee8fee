// Small helpers shared by the server: encodings, hashing, randomness, time.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// Is `name` an acceptable storage object name: 1 to 1024 bytes, no empty, "." or ".." segments, no leading
// or trailing "/", no control characters or backslashes?
bool valid_object_name(const std::string& name);

}  // namespace halvane
