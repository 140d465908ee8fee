// HS256 JSON Web Tokens: the access tokens and the API keys.
#pragma once
#include <nlohmann/json.hpp>

#include <optional>
#include <string>

namespace halvane::jwt {

std::string sign(const nlohmann::json& claims, const std::string& secret);

struct Verified {
  nlohmann::json claims;
  std::string error;  // empty when valid
  bool expired = false;
};

// Checks the header (HS256 only), the signature and, when present, exp/nbf against `now`.
Verified verify(const std::string& token, const std::string& secret, int64_t now);

}  // namespace halvane::jwt
