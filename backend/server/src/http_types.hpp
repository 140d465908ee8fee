// Plain request/response records passed between the HTTP layer and the handlers.
#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace halvane {

struct Request {
  std::string method;                         // GET, POST, ...
  std::string path;                           // without the query string, decoded
  std::string query;                          // raw query string
  std::map<std::string, std::string> headers; // lower-case names
  std::string body;
  std::string client_ip;
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
};

// A request body read in pieces (large uploads go to disk without being held in memory).
class BodySource {
 public:
  virtual ~BodySource() = default;
  // Reads up to n bytes; 0 at the end of the body. Throws when the connection fails.
  virtual size_t read(char* out, size_t n) = 0;
  // The declared length, when the request has one.
  virtual std::optional<uint64_t> length() const = 0;
  virtual bool done() const = 0;
};

struct Response {
  int status = 200;
  std::string body;
  std::string file;            // when set, the body is streamed from this file
  uint64_t file_size = 0;
  bool close = false;          // end the connection after answering (an unread request body)
  std::vector<std::pair<std::string, std::string>> headers;
  Response& set(std::string name, std::string value) {
    headers.emplace_back(std::move(name), std::move(value));
    return *this;
  }
  static Response json(int status, const nlohmann::json& j) {
    Response r;
    r.status = status;
    r.body = j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);  // echoed input may not be UTF-8
    r.set("Content-Type", "application/json; charset=utf-8");
    return r;
  }
};

}  // namespace halvane
