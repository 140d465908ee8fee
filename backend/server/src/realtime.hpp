// Realtime (/realtime/v1/websocket): the channel protocol of the client library (serializer 2.0.0 text
// frames: [join_ref, ref, topic, event, payload]; binary user broadcasts) with heartbeats, access-token
// refresh, broadcast, presence and row changes from halvane_realtime.changes, delivered only to subscribers
// allowed to select the row.
#pragma once
#include <boost/asio.hpp>
#include <boost/beast/http.hpp>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "http_types.hpp"
#include "pg.hpp"

namespace halvane {

struct RtSocket;
class SendRing;

class Realtime {
 public:
  Realtime(pg::Pool& pool, std::string conninfo, std::string jwt_secret);
  ~Realtime();
  void start();  // the change listener thread
  void stop();
  // Takes over an HTTP connection that asked for the websocket upgrade; returns when it closes.
  void serve(boost::asio::ip::tcp::socket& sock, const boost::beast::http::request<boost::beast::http::string_body>& req,
             const std::string& query);
  // POST /realtime/v1/api/broadcast (`rest` empty: {messages: [...]}) and
  // /realtime/v1/api/broadcast/TOPIC/events/EVENT (the body is the payload): broadcasts without a socket.
  Response http_broadcast(const Request& req, const std::string& rest);

 private:
  void handle_text(const std::shared_ptr<RtSocket>& s, const std::string& text);
  void handle_binary(const std::shared_ptr<RtSocket>& s, const std::string& data);
  void broadcast(const std::shared_ptr<RtSocket>& s, const std::string& topic, const std::string& event, int encoding,
                 const std::string& payload, const nlohmann::json& ref);
  void fanout(const RtSocket* skip, const std::string& topic, bool is_private, const std::string& event, int encoding,
              const std::string& payload);
  // May these claims read (join) or write (broadcast, presence) the private topic? Asks
  // halvane_realtime.authorize as the caller.
  bool authorize(const std::string& role, const nlohmann::json& claims, const std::string& topic, bool write);
  void presence_diff(const std::string& topic, const nlohmann::json& joins, const nlohmann::json& leaves);
  std::vector<std::shared_ptr<RtSocket>> live_sockets();
  // Is the session of these claims still live (always, for keys without a session)?
  bool session_live(const nlohmann::json& claims);
  void close_ended_sessions(pg::Connection& c);
  struct Snapshot;
  Snapshot subscribers();
  void listen_loop();
  int deliver(const Snapshot& snap, const pg::Result& taken);
  void send_all(std::vector<std::pair<RtSocket*, std::string>>& out);
  pg::Pool& pool_;
  std::string conninfo_, secret_;
  std::mutex mu_;
  std::vector<std::weak_ptr<RtSocket>> sockets_;
  std::atomic<bool> running_{false};
  std::atomic<int> next_binding_{1};
  std::thread listener_;
  std::unique_ptr<SendRing> ring_;  // the listener thread's
};

}  // namespace halvane
