// The auth endpoints (/auth/v1): sign-up with e-mail confirmation, password / refresh-token / PKCE
// grants, verify links, recovery, resend, user read and update, logout.
#pragma once
#include <functional>
#include <string>
#include <vector>

#include "http_types.hpp"
#include "mail.hpp"
#include "pg.hpp"
#include "util.hpp"

namespace halvane {

struct AuthConfig {
  std::string jwt_secret;
  std::string api_url;    // this server's address
  std::string site_url;   // the app public origin: default target of e-mail links
  std::vector<std::string> redirect_origins;  // further allowed link targets
  int access_token_ttl = 3600;
  int reuse_interval = 10;  // seconds a rotated refresh token may still be presented
  size_t hashing_threads = 2;  // password hashes computed at once (19 MiB each)
};

class AuthHandler {
 public:
  AuthHandler(pg::Pool& pool, AuthConfig config, Mailer& mailer);
  // `path` is the part after /auth/v1/.
  Response handle(const Request& req, const std::string& path);
  bool redirect_allowed(const std::string& url) const;
  void set_urls(const std::string& api_url, const std::string& site_url) {
    cfg_.api_url = api_url;
    cfg_.site_url = site_url;
  }

 private:
  Response signup(const Request& req);
  Response token(const Request& req);
  Response verify_get(const Request& req);
  Response verify_post(const Request& req);
  Response verify_link(const std::string& token, const std::string& type, const std::vector<std::string>& types,
                       const std::string& target, const std::function<Response()>& fail_redirect);
  Response recover(const Request& req);
  Response resend(const Request& req);
  Response get_user(const Request& req);
  Response put_user(const Request& req);
  Response logout(const Request& req);
  std::string hash_password(const std::string& pw) const;
  bool check_password(const std::string& hash, const std::string& pw) const;
  KeyedLimiter::Slot hashing_slot() const;
  void limit_mail(const Request& req, const std::string& email);

  pg::Pool& pool_;
  AuthConfig cfg_;
  Mailer& mailer_;
  std::string dummy_hash_;
  mutable KeyedLimiter hashers_;
  // Password sign-in per address (10 at once, one more every 10 s) and per client address (60, one a second);
  // recovery, resend and sign-up mails per address (5, one a minute) and per client address (30, one every 5 s).
  RateLimiter signin_by_address_{10, 0.1}, signin_by_ip_{60, 1};
  RateLimiter mail_by_address_{5, 1.0 / 60}, mail_by_ip_{30, 0.2};
};

}  // namespace halvane
