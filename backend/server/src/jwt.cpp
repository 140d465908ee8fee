#include "jwt.hpp"

#include "util.hpp"

namespace halvane::jwt {

std::string sign(const nlohmann::json& claims, const std::string& secret) {
  static const std::string header = base64url_encode(R"({"alg":"HS256","typ":"JWT"})");
  std::string input = header + "." + base64url_encode(claims.dump());
  return input + "." + base64url_encode(hmac_sha256(secret, input));
}

namespace {

// The time limits of verified claims; false (with the error set) when `now` is outside them.
bool in_time(const nlohmann::json& c, int64_t now, Verified& v) {
  if (c.contains("exp")) {
    if (!c["exp"].is_number()) {
      v.error = "invalid JWT: exp is not a number";
      return false;
    }
    if (c["exp"].get<double>() <= static_cast<double>(now)) {
      v.error = "JWT expired";
      v.expired = true;
      return false;
    }
  }
  if (c.contains("nbf") && c["nbf"].is_number() && c["nbf"].get<double>() > static_cast<double>(now) + 30) {
    v.error = "invalid JWT: not yet valid";
    return false;
  }
  return true;
}

constexpr size_t kRememberedTokenLimit = 8192;

}  // namespace

Verified verify(const std::string& token, const std::string& secret, int64_t now) {
  Verified v;
  // A connection's thread sees the same token request after request: the last one whose signature held is
  // remembered (compared in constant time), and only its time limits are checked again.
  thread_local std::string last_token, last_secret;
  thread_local nlohmann::json last_claims;
  if (!last_token.empty() && token.size() == last_token.size() && secret == last_secret &&
      constant_time_equal(token, last_token)) {
    if (in_time(last_claims, now, v)) v.claims = last_claims;
    return v;
  }
  size_t a = token.find('.');
  size_t b = a == std::string::npos ? a : token.find('.', a + 1);
  if (a == std::string::npos || b == std::string::npos || token.find('.', b + 1) != std::string::npos) {
    v.error = "invalid JWT: not three segments";
    return v;
  }
  auto header = base64url_decode(std::string_view(token).substr(0, a));
  auto payload = base64url_decode(std::string_view(token).substr(a + 1, b - a - 1));
  auto sig = base64url_decode(std::string_view(token).substr(b + 1));
  if (!header || !payload || !sig) {
    v.error = "invalid JWT: bad encoding";
    return v;
  }
  // The signature first: nothing of an unsigned token is parsed.
  if (!constant_time_equal(*sig, hmac_sha256(secret, std::string_view(token).substr(0, b)))) {
    v.error = "invalid JWT: signature mismatch";
    return v;
  }
  nlohmann::json h = parse_json(*header);
  if (!h.is_object() || !h.contains("alg") || h["alg"] != "HS256") {
    v.error = "invalid JWT: unsupported algorithm";
    return v;
  }
  nlohmann::json c = parse_json(*payload);
  if (!c.is_object()) {
    v.error = "invalid JWT: claims are not an object";
    return v;
  }
  if (token.size() <= kRememberedTokenLimit) {
    last_token = token;
    last_secret = secret;
    last_claims = c;
  }
  if (in_time(c, now, v)) v.claims = std::move(c);
  return v;
}

}  // namespace halvane::jwt
