// Outgoing e-mail: kept in the dev mailbox (auth.dev_mailbox), or sent through an SMTP relay.
#pragma once
#include <string>
#include <vector>

#include "http_types.hpp"
#include "pg.hpp"

namespace halvane {

class Mailer {
 public:
  Mailer(pg::Pool& pool, std::string smtp_url, std::string from)
      : pool_(pool), smtp_url_(std::move(smtp_url)), from_(std::move(from)) {}
  void send(pg::Connection& c, const std::string& to, const std::string& subject, const std::string& text,
            const std::vector<std::string>& links);
  // GET /dev/mailbox: JSON list, or a small page for browsers.
  Response mailbox(const Request& req);

 private:
  void relay(const std::string& to, const std::string& subject, const std::string& text);
  pg::Pool& pool_;
  std::string smtp_url_, from_;
};

}  // namespace halvane
