// The HTTP front: keep-alive connections, routing to auth / REST / mailbox / the client build, CORS.
#pragma once
#include <boost/asio.hpp>
#include <string>

#include "auth.hpp"
#include "functions.hpp"
#include "http_types.hpp"
#include "mail.hpp"
#include "realtime.hpp"
#include "rest.hpp"
#include "storage.hpp"
#include "util.hpp"

namespace halvane {

struct ServerConfig {
  std::string host = "127.0.0.1";
  unsigned short port = 54321;
  std::string api_url;     // set once the port is known
  std::string app_origin;  // allowed CORS origin besides halvane://localhost
  std::string web_root;    // client build served at / (empty: none)
  std::string jwt_secret;
  bool dev_mode = false;   // development conveniences such as the dev mailbox
  size_t user_concurrency = 4;  // REST/RPC requests of one user (or anonymous address) at once
  int user_wait_ms = 10000;     // how long a further request waits for its turn before 429
};

class Server {
 public:
  Server(boost::asio::io_context& io, ServerConfig cfg, RestHandler& rest, AuthHandler& auth, Mailer& mailer);
  unsigned short bind();  // binds and listens; returns the port
  void start();           // accepts connections; each runs on its own thread
  void set_urls(const std::string& api_url, const std::string& app_origin) {
    cfg_.api_url = api_url;
    cfg_.app_origin = app_origin;
  }
  Response dispatch(const Request& req, BodySource* body = nullptr);
  void set_realtime(Realtime* realtime) { realtime_ = realtime; }
  void set_storage(StorageHandler* storage) { storage_ = storage; }
  void set_functions(FunctionsHandler* functions) { functions_ = functions; }
  bool origin_allowed(const std::string& origin) const;
  // Return addresses of checkouts: the app, this server, the desktop host, or a loopback address.
  bool return_url_allowed(const std::string& url) const;

 private:
  void accept();
  void session(boost::asio::ip::tcp::socket sock);
  void serve_connection(boost::asio::ip::tcp::socket& sock);
  Response serve_static(const Request& req);
  boost::asio::io_context& io_;
  boost::asio::io_context connections_io_;  // never run: owns the accepted sockets (see accept())
  boost::asio::ip::tcp::acceptor acceptor_;
  ServerConfig cfg_;
  RestHandler& rest_;
  AuthHandler& auth_;
  Mailer& mailer_;
  Realtime* realtime_ = nullptr;
  StorageHandler* storage_ = nullptr;
  FunctionsHandler* functions_ = nullptr;
  KeyedLimiter user_slots_;
};

}  // namespace halvane
