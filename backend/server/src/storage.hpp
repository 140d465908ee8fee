// Storage (/storage/v1): buckets and objects in the protocol of the client library. Object rows live in
// storage.objects and every operation on them runs as the caller, so the storage policies decide; the bytes
// live in <root>/<bucket>/<version>, one file per stored version, named by the server (never by the object
// name), streamed to and from disk.
#pragma once
#include <string>

#include "http_types.hpp"
#include "pg.hpp"
#include "util.hpp"

namespace halvane {

class StorageHandler {
 public:
  StorageHandler(pg::Pool& pool, std::string root, const std::string& jwt_secret);
  // `path` is the part after /storage/v1/; `body` is the streamed request body of uploads (else null: the
  // body is in req.body).
  Response handle(const Request& req, const std::string& path, BodySource* body);
  // Requests whose body is streamed rather than read whole: uploads.
  static bool streams_body(const std::string& method, const std::string& path);

 private:
  pg::Pool& pool_;
  std::string root_, jwt_secret_, url_secret_;
  struct Impl;
  friend struct Impl;
};

}  // namespace halvane
