/*
 * Serves a storage API: `route` parses the path, authenticates the caller from JWTs in the apikey
 * and authorization values, and hands off to upload, download, list, sign, remove, info or bucket
 * reads. Object rows live in storage.objects and are read or written after `act_as`, so database
 * policies decide what a caller may touch. File contents live on disk under root_/bucket/version,
 * with a fresh UUID as the version of each upload. Uploads stream into root_/.incoming through
 * `Sink` and are renamed into place inside the transaction that writes the row. Refusals travel as
 * `StorageError` exceptions, which `handle` turns into JSON error responses after draining a small
 * unread body.
 */
#include "storage.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <iostream>
#include <map>

#include "jwt.hpp"
#include "rest.hpp"
#include "util.hpp"

namespace halvane {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// 64 MiB.
constexpr uint64_t kDrainLimit = 64ull << 20;  // refused bodies up to this size are read to keep the connection

// Thrown by `fail` and turned into a response in `handle`.
struct StorageError {
  int status;
  std::string error, message;
};

// `statusCode` is sent as a string, not a number.
Response error_response(int status, const std::string& error, const std::string& message) {
  return Response::json(status, {{"statusCode", std::to_string(status)}, {"error", error}, {"message", message}});
}

[[noreturn]] void fail(int status, const std::string& error, const std::string& message) {
  throw StorageError{status, error, message};
}

// Thrown by `Sink::write` when the bucket limit is passed; `upload` answers it with 413.
struct TooLarge {};

// Answering before the whole body arrived: read the rest when it is small, so the client sees the answer
// and the connection stays usable; otherwise close the connection after the answer.
void settle(BodySource* body, Response& r) {
  // Nothing to drain: there is no body, or it was read to the end.
  if (!body || body->done()) return;
  auto len = body->length();
  // A body with no known length, or one declared above 64 MiB, is not read; the connection is
  // closed after the answer instead.
  if (!len || *len > kDrainLimit) {
    r.close = true;
    return;
  }
  // Reads into a 64 KiB scratch buffer and discards it until `read` returns 0. A read error also
  // closes the connection.
  std::vector<char> skip(64 * 1024);
  try {
    while (body->read(skip.data(), skip.size()) > 0) {
    }
  } catch (...) {
    r.close = true;
  }
}

struct Bucket {
  std::string id;
  bool is_public = false;
  std::optional<uint64_t> limit;
  std::vector<std::string> mime_types;
};

// Allows 1 to 63 characters from lowercase letters, digits, '-' and '_'. The id therefore cannot
// hold '/' or '.' when `file_of` uses it as a directory name under root_.
bool valid_bucket_id(const std::string& id) {
  if (id.empty() || id.size() > 63) return false;
  for (char c : id)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_')) return false;
  return true;
}

bool mime_allowed(const Bucket& b, const std::string& type) {
  if (b.mime_types.empty()) return true;
  std::string t = to_lower(trim(type.substr(0, type.find(';'))));
  for (const auto& m : b.mime_types) {
    std::string a = to_lower(m);
    if (a == t) return true;
    if (a.size() > 2 && a.compare(a.size() - 2, 2, "/*") == 0 && t.rfind(a.substr(0, a.size() - 1), 0) == 0) return true;
  }
  return false;
}

// A file being written: counts, hashes and enforces the size limit as bytes arrive.
class Sink {
 public:
  // O_EXCL makes creation fail if the file exists, so two uploads never write into one staging
  // file.
  Sink(const fs::path& path, std::optional<uint64_t> limit) : path_(path), limit_(limit) {
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd_ < 0) throw std::runtime_error("cannot create " + path.string());
    crypto_hash_sha256_init(&hash_);
  }
  // Unless `keep()` was called, the staging file is removed, so an exception anywhere in the
  // upload discards the partial file.
  ~Sink() {
    if (fd_ >= 0) ::close(fd_);
    if (!kept_) ::unlink(path_.c_str());
  }
  // The size is counted before any byte is written, so the limit trips before excess bytes reach
  // the disk. Example: with a limit of 10, writes of 6 and 6 leave size_ at 12; the second write
  // throws, and only 6 bytes are on disk.
  void write(const char* data, size_t n) {
    size_ += n;
    if (limit_ && size_ > *limit_) throw TooLarge{};
    crypto_hash_sha256_update(&hash_, reinterpret_cast<const unsigned char*>(data), n);
    while (n > 0) {
      ssize_t w = ::write(fd_, data, n);
      if (w <= 0) throw std::runtime_error("write failed: " + path_.string());
      data += w;
      n -= static_cast<size_t>(w);
    }
  }
  // fsync runs before close so the data is on disk before the row naming it is committed.
  void finish() {
    if (::fsync(fd_) != 0 || ::close(fd_) != 0) throw std::runtime_error("write failed: " + path_.string());
    fd_ = -1;
  }
  // Finalizing consumes the hash state, so this can run only once per Sink. The tag is the quoted
  // hex of the first 16 digest bytes, 32 hex characters.
  std::string etag() {
    unsigned char d[crypto_hash_sha256_BYTES];
    crypto_hash_sha256_final(&hash_, d);
    return "\"" + hex_encode(std::string_view(reinterpret_cast<char*>(d), 16)) + "\"";
  }
  void keep() { kept_ = true; }
  uint64_t size() const { return size_; }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
  std::optional<uint64_t> limit_;
  int fd_ = -1;
  bool kept_ = false;
  uint64_t size_ = 0;
  crypto_hash_sha256_state hash_;
};

// Accepts a match only at the start of the header or after ';', space or tab, so "filename=x" is
// not taken for "name=". The lower-cased copy is only searched; the value is cut from the original
// to keep its case. An unclosed quote returns the rest of the header.
std::string header_param(const std::string& header, const std::string& name) {
  // name="value" or name=value inside a header such as Content-Type or Content-Disposition
  std::string lower = to_lower(header);
  size_t pos = 0;
  while ((pos = lower.find(name + "=", pos)) != std::string::npos) {
    if (pos > 0 && lower[pos - 1] != ';' && lower[pos - 1] != ' ' && lower[pos - 1] != '\t') {
      pos += name.size();
      continue;
    }
    size_t v = pos + name.size() + 1;
    if (v < header.size() && header[v] == '"') {
      size_t end = header.find('"', v + 1);
      return header.substr(v + 1, end == std::string::npos ? std::string::npos : end - v - 1);
    }
    size_t end = header.find(';', v);
    return trim(header.substr(v, end == std::string::npos ? std::string::npos : end - v));
  }
  return "";
}

struct Upload {
  std::string content_type, cache_control;
  json user_metadata;
};

// Streams a multipart/form-data body: small fields are kept, the first file part goes to `sink`.
void read_multipart(BodySource& body, const std::string& boundary, Sink& sink, Upload& up) {
  // `buf` holds the bytes not yet parsed, and `fill` appends up to 64 KiB. After `read` has
  // returned 0, another `fill` fails, so a truncated body answers 400.
  const std::string delim = "--" + boundary;
  std::string buf;
  std::vector<char> chunk(64 * 1024);
  bool eof = false;
  auto fill = [&] {
    if (eof) fail(400, "InvalidRequest", "malformed multipart body");
    size_t n = body.read(chunk.data(), chunk.size());
    if (n == 0) eof = true;
    buf.append(chunk.data(), n);
  };
  size_t p;
  // The preamble is discarded, but its last delim.size() bytes are kept so a delimiter split
  // across two reads is still found.
  while ((p = buf.find(delim)) == std::string::npos) {
    if (buf.size() > delim.size()) buf.erase(0, buf.size() - delim.size());
    fill();
  }
  buf.erase(0, p + delim.size());
  bool have_file = false;
  while (true) {
    while (buf.size() < 2) fill();
    if (buf.compare(0, 2, "--") == 0) break;
    if (buf.compare(0, 2, "\r\n") != 0) fail(400, "InvalidRequest", "malformed multipart body");
    buf.erase(0, 2);
    while ((p = buf.find("\r\n\r\n")) == std::string::npos) {
      // The header block of one part is capped at 16 KiB.
      if (buf.size() > 16 * 1024) fail(400, "InvalidRequest", "multipart headers too large");
      fill();
    }
    std::string headers = buf.substr(0, p);
    buf.erase(0, p + 4);
    std::string disposition, type;
    size_t start = 0;
    while (start < headers.size()) {
      size_t end = headers.find("\r\n", start);
      std::string line = headers.substr(start, end == std::string::npos ? std::string::npos : end - start);
      size_t colon = line.find(':');
      if (colon != std::string::npos) {
        std::string n = to_lower(trim(line.substr(0, colon)));
        if (n == "content-disposition") disposition = line.substr(colon + 1);
        else if (n == "content-type") type = trim(line.substr(colon + 1));
      }
      if (end == std::string::npos) break;
      start = end + 2;
    }
    std::string field = header_param(disposition, "name");
    // The file is the first part whose disposition mentions a filename, or the first part with no
    // name. A later part with a filename is read as an ordinary field, so it fails once it passes
    // 64 KiB.
    bool is_file = !have_file && (to_lower(disposition).find("filename") != std::string::npos || field.empty());
    std::string value;
    const std::string end_delim = "\r\n" + delim;
    auto emit = [&](size_t n) {
      if (is_file) sink.write(buf.data(), n);
      else if (value.size() + n > 64 * 1024) fail(400, "InvalidRequest", "multipart field too large");
      else value.append(buf, 0, n);
      buf.erase(0, n);
    };
    // All but the last end_delim.size() bytes are emitted, since those could be the start of the
    // delimiter. With boundary "b", end_delim is "\r\n--b", so 5 bytes are held back.
    while ((p = buf.find(end_delim)) == std::string::npos) {
      if (buf.size() > end_delim.size()) emit(buf.size() - end_delim.size());
      fill();
    }
    emit(p);
    buf.erase(0, end_delim.size());
    if (is_file) {
      have_file = true;
      up.content_type = type.empty() ? "application/octet-stream" : type;
    } else if (field == "cacheControl") {
      up.cache_control = value;
    } else if (field == "metadata") {
      // A metadata field that is not a JSON object is ignored.
      json m = parse_json(value);
      if (m.is_object()) up.user_metadata = m;
    }
  }
  if (!have_file) fail(400, "InvalidRequest", "no file in the multipart body");
}

// The API key comes from the apikey header, or else from an apikey query parameter, where the last
// one wins. The token is the Bearer value of authorization, falling back to the key itself. Both
// are verified with the same secret. The role claim defaults to "anon", and only three roles pass.
Caller caller_of(const Request& req, const std::string& secret, bool need_key) {
  std::string key = req.header("apikey");
  if (key.empty())
    for (const auto& [n, v] : parse_query_string(req.query))
      if (n == "apikey") key = v;
  std::string authz = req.header("authorization");
  std::string token = authz.size() > 7 && to_lower(authz.substr(0, 7)) == "bearer " ? trim(authz.substr(7)) : key;
  // Without need_key, a key is still checked when one is given.
  if (need_key || !key.empty()) {
    if (key.empty()) fail(400, "Error", "headers must have required property 'apikey'");
    if (!jwt::verify(key, secret, now_seconds()).error.empty()) fail(400, "InvalidJWT", "Invalid API key");
  }
  if (token.empty()) fail(400, "Error", "headers must have required property 'authorization'");
  auto v = jwt::verify(token, secret, now_seconds());
  if (!v.error.empty()) fail(400, "InvalidJWT", v.expired ? "\"exp\" claim timestamp check failed" : "invalid signature");
  Caller c;
  c.claims = v.claims;
  c.role = v.claims.value("role", "anon");
  if (c.role != "anon" && c.role != "authenticated" && c.role != "service_role") fail(403, "Unauthorized", "role not allowed");
  return c;
}

// Empty when the claims have no string "sub".
std::string sub_of(const Caller& c) {
  return c.claims.contains("sub") && c.claims["sub"].is_string() ? c.claims["sub"].get<std::string>() : "";
}

// Maps database errors of object writes to the library's error shapes.
[[noreturn]] void rethrow_pg(const pg::Error& e) {
  if (e.sqlstate == "PT401") fail(401, "InvalidJWT", e.what());
  if (e.sqlstate == "23505") fail(409, "Duplicate", "The resource already exists");
  if (e.sqlstate == "42501") fail(403, "Unauthorized", "new row violates row-level security policy");
  if (e.sqlstate.rfind("22", 0) == 0) fail(400, "InvalidRequest", e.what());
  throw e;
}

// Printable ASCII (space included) up to `max` bytes: what a stored value may hold to become a header.
bool stored_header_ok(const std::string& v, size_t max) {
  if (v.size() > max) return false;
  for (unsigned char c : v)
    if (c < 0x20 || c >= 0x7f) return false;
  return true;
}

// The name goes in the extended filename* form with a UTF-8 charset, encoded by `url_encode`.
std::string content_disposition(const std::string& name) {
  std::string out = "attachment; filename*=UTF-8''";
  return out + url_encode(name);
}

}  // namespace

// Per-request state: the handler and the request. Each step leases its own pool connection, so one
// request can use several connections in turn.
struct StorageHandler::Impl {
  StorageHandler& h;
  const Request& req;

  // Invalid ids answer 404 before any query runs. The lookup runs without `act_as`. A null MIME
  // list arrives as '[]', which allows every type.
  Bucket bucket(const std::string& id) {
    if (!valid_bucket_id(id)) fail(404, "Bucket not found", "Bucket not found");
    pg::Lease c = h.pool_.acquire();
    pg::Result r = c->query(
        "select id, public, file_size_limit, coalesce(array_to_json(allowed_mime_types), '[]')::text "
        "from storage.buckets where id = $1",
        {id});
    if (r.rows() == 0) fail(404, "Bucket not found", "Bucket not found");
    Bucket b;
    b.id = r.get(0, 0);
    b.is_public = r.get(0, 1) == "t";
    // A null limit means no size limit.
    if (!r.null(0, 2)) b.limit = std::stoull(r.get(0, 2));
    for (const auto& m : json::parse(r.get(0, 3))) b.mime_types.push_back(m);
    return b;
  }

  // The version must be one path component that does not start with '.', so it can neither name
  // ".incoming" nor leave the bucket directory.
  fs::path file_of(const std::string& bucket, const std::string& version) {
    if (!valid_bucket_id(bucket) || version.empty() || version.find('/') != std::string::npos || version[0] == '.')
      throw std::runtime_error("bad object location");
    return fs::path(h.root_) / bucket / version;
  }

  // bucket/name after a prefix such as "object/"
  static std::pair<std::string, std::string> split(const std::string& rest) {
    size_t slash = rest.find('/');
    if (slash == std::string::npos) return {rest, ""};
    return {rest.substr(0, slash), rest.substr(slash + 1)};
  }

  // Only leading slashes are stripped: "//a/b" becomes "a/b". Inner slashes stay, and `check_name`
  // judges them.
  static std::string clean_name(std::string name) {
    // As the library does: no leading slash, no empty folders.
    while (!name.empty() && name.front() == '/') name.erase(0, 1);
    return name;
  }

  void check_name(const std::string& name) {
    if (!valid_object_name(name)) fail(400, "InvalidKey", "Invalid key: " + name);
  }

  Response upload(const Caller& caller, const std::string& bucket_id, const std::string& name, BodySource* body) {
    check_name(name);
    Bucket b = bucket(bucket_id);
    bool is_put = req.method == "PUT";
    // PUT only updates an existing row and answers 404 when none is found. POST inserts, and
    // upserts when x-upsert is "true".
    bool upsert = is_put || to_lower(req.header("x-upsert")) == "true";
    std::string type = req.header("content-type");
    bool multipart = to_lower(type).rfind("multipart/form-data", 0) == 0;
    auto refuse_size = [&]() {
      Response r = error_response(413, "Payload too large", "The object exceeded the maximum allowed size");
      settle(body, r);
      return r;
    };
    // The declared length gives an early refusal, and multipart bodies get 16 KiB extra for part
    // headers and delimiters. Example: with a limit of 1000, a multipart body of 17384 bytes
    // passes this check, but one of 17400 does not. `Sink` still enforces the limit on the real
    // bytes.
    if (b.limit && body->length() && *body->length() > *b.limit + (multipart ? 16 * 1024 : 0)) return refuse_size();
    if (!stored_header_ok(type, 255)) fail(400, "InvalidRequest", "invalid content type");
    // A raw body's type is checked here, with an empty type counted as text/plain. A multipart
    // body's type is known only after parsing, so it is checked later.
    if (!multipart && !mime_allowed(b, type.empty() ? "text/plain" : type))
      fail(415, "invalid_mime_type", "mime type " + type + " is not supported");

    std::string version = uuid_v4();
    // Runs under the caller's role. owner is set only when the subject looks like a UUID (36 hex
    // digits or dashes), while owner_id keeps any non-empty subject.
    auto write_row = [&](pg::Connection& c, const std::string& ver, const json& meta, const json& user_meta) {
      act_as(c, caller);
      std::string sub = sub_of(caller);
      pg::Params p = {b.id, name, sub, ver, meta.dump(), user_meta.is_null() ? std::nullopt : std::optional(user_meta.dump())};
      std::string owner = "case when $3 ~ '^[0-9a-fA-F-]{36}$' then $3::uuid end";
      pg::Result r;
      if (is_put)
        r = c.query("update storage.objects set version = $4, metadata = $5::jsonb, user_metadata = $6::jsonb, "
                    "updated_at = now(), last_accessed_at = now() where bucket_id = $1 and name = $2 "
                    "and $3 is not null returning id",
                    p);
      else if (upsert)
        r = c.query("insert into storage.objects (bucket_id, name, owner, owner_id, version, metadata, user_metadata) "
                    "values ($1, $2, " + owner + ", nullif($3, ''), $4, $5::jsonb, $6::jsonb) "
                    "on conflict (bucket_id, name) do update set owner = excluded.owner, owner_id = excluded.owner_id, "
                    "version = excluded.version, metadata = excluded.metadata, user_metadata = excluded.user_metadata, "
                    "updated_at = now(), last_accessed_at = now() returning id",
                    p);
      else
        r = c.query("insert into storage.objects (bucket_id, name, owner, owner_id, version, metadata, user_metadata) "
                    "values ($1, $2, " + owner + ", nullif($3, ''), $4, $5::jsonb, $6::jsonb) returning id",
                    p);
      // No row came back: for PUT, no object of that name was found or visible.
      if (r.rows() == 0) fail(404, "not_found", "Object not found");
      return r.get(0, 0);
    };
    // Ask the policies before taking the body: a refused or duplicate upload costs no transfer.
    try {
      pg::Lease c = h.pool_.acquire();
      c->exec("begin");
      try {
        // A dry run with empty metadata in a transaction that is always rolled back. A policy
        // refusal or a duplicate name raises here, before any body byte is read.
        write_row(*c, version, json::object(), nullptr);
      } catch (...) {
        c->exec("rollback");
        throw;
      }
      c->exec("rollback");
    } catch (const pg::Error& e) {
      rethrow_pg(e);
    }

    // .incoming sits under the same root, so the later rename stays within one filesystem.
    fs::path dir = fs::path(h.root_) / b.id;
    fs::create_directories(dir);
    fs::create_directories(fs::path(h.root_) / ".incoming");
    Sink sink(fs::path(h.root_) / ".incoming" / version, b.limit);
    Upload up;
    try {
      if (multipart) {
        std::string boundary = header_param(type, "boundary");
        if (boundary.empty() || boundary.size() > 200) fail(400, "InvalidRequest", "multipart body without a boundary");
        read_multipart(*body, boundary, sink, up);
      } else {
        std::vector<char> chunk(256 * 1024);
        while (size_t n = body->read(chunk.data(), chunk.size())) sink.write(chunk.data(), n);
        up.content_type = type.empty() ? "text/plain;charset=UTF-8" : type;
        std::string cc = req.header("cache-control");
        // A header of "max-age=60" is stored as "60", which the numeric rule below turns back into
        // "max-age=60".
        up.cache_control = cc.rfind("max-age=", 0) == 0 ? cc.substr(8) : cc;
        std::string xm = req.header("x-metadata");
        if (!xm.empty()) {
          // standard base64 of a JSON object
          std::string s = xm;
          // Converts to the URL-safe alphabet and drops the padding for `base64url_decode`.
          // Metadata that does not decode or is not a JSON object is ignored.
          for (char& ch : s) ch = ch == '+' ? '-' : ch == '/' ? '_' : ch;
          while (!s.empty() && s.back() == '=') s.pop_back();
          if (auto d = base64url_decode(s)) {
            json m = parse_json(*d);
            if (m.is_object()) up.user_metadata = m;
          }
        }
      }
    } catch (const TooLarge&) {
      // The Sink destructor removes the partial file, and `refuse_size` drains the rest of the
      // body when it is small.
      return refuse_size();
    }
    // These values come back as headers of the served file: printable text of bounded length only.
    if (!stored_header_ok(up.content_type, 255)) fail(400, "InvalidRequest", "invalid content type");
    if (!stored_header_ok(up.cache_control, 255)) fail(400, "InvalidRequest", "invalid cache control");
    if (multipart && !mime_allowed(b, up.content_type))
      fail(415, "invalid_mime_type", "mime type " + up.content_type + " is not supported");
    // Finished before the row is written, so a committed row never names a file that is still
    // unflushed.
    sink.finish();
    // Defaults to "3600". Digits-only values get a "max-age=" prefix, so "60" becomes
    // "max-age=60", while "no-cache" is kept as given.
    std::string cache = up.cache_control.empty() ? "3600" : up.cache_control;
    bool numeric = !cache.empty() && cache.find_first_not_of("0123456789") == std::string::npos;
    json meta = {{"eTag", sink.etag()},
                 {"size", sink.size()},
                 {"mimetype", up.content_type},
                 {"cacheControl", numeric ? "max-age=" + cache : cache},
                 {"lastModified", iso_time(now_seconds())},
                 {"contentLength", sink.size()},
                 {"httpStatusCode", 200}};

    fs::path final_path = file_of(b.id, version);
    std::string id;
    std::optional<std::string> old_version;
    try {
      pg::Lease c = h.pool_.acquire();
      c->exec("begin");
      try {
        // Writers of one name take turns, so each sees the version it replaces (and removes its file).
        c->query("select pg_advisory_xact_lock(hashtextextended($1, 0))", {b.id + "/" + name});
        // With the advisory lock held until the transaction ends, this read sees the version that
        // the write below replaces.
        pg::Result old = c->query("select version from storage.objects where bucket_id = $1 and name = $2 for update",
                                  {b.id, name});
        if (old.rows()) old_version = old.get(0, 0);
        id = write_row(*c, version, meta, up.user_metadata);
        // The rename happens before commit; if commit fails, the new file is unlinked. If anything
        // fails before the rename, keep() was never called and Sink deletes the staging file.
        fs::rename(sink.path(), final_path);
        sink.keep();
        try {
          c->exec("commit");
        } catch (...) {
          ::unlink(final_path.c_str());
          throw;
        }
      } catch (...) {
        try {
          // Rollback errors are swallowed so the original exception reaches the caller.
          c->exec("rollback");
        } catch (...) {
        }
        throw;
      }
    } catch (const pg::Error& e) {
      rethrow_pg(e);
    }
    // The old file is removed only after commit. The comparison keeps the file just written from
    // being unlinked.
    if (old_version && *old_version != version) ::unlink(file_of(b.id, *old_version).c_str());
    return Response::json(200, {{"Id", id}, {"Key", b.id + "/" + name}});
  }

  enum class Access { caller, open, signed_url };

  // open needs a public bucket and no caller. signed_url relies on the token that `route` already
  // checked. Both read without `act_as`; only caller applies the caller's policies.
  Response download(const std::optional<Caller>& caller, const std::string& bucket_id, const std::string& name, Access how,
                    bool head) {
    check_name(name);
    Bucket b = bucket(bucket_id);
    if (how == Access::open && !b.is_public) fail(400, "not_found", "Object not found");
    pg::Result r;
    fs::path file;
    uint64_t size = 0;
    // Up to three tries. If the file is gone between the row read and the stat, a concurrent
    // upload has replaced the version and unlinked the old file, so the row is read again. After
    // the third miss the answer is 404.
    for (int attempt = 0;; ++attempt) {
      {
        pg::Lease c = h.pool_.acquire();
        c->exec("begin");
        try {
          if (how == Access::caller) act_as(*c, *caller);
          r = c->query("select version, coalesce(metadata, '{}')::text, "
                       "to_char(updated_at at time zone 'UTC', 'Dy, DD Mon YYYY HH24:MI:SS \"GMT\"') "
                       "from storage.objects where bucket_id = $1 and name = $2",
                       {b.id, name});
          c->exec("commit");
        } catch (...) {
          c->exec("rollback");
          throw;
        }
      }
      if (r.rows() == 0) fail(404, "not_found", "Object not found");
      file = file_of(b.id, r.get(0, 0));
      std::error_code ec;
      size = fs::file_size(file, ec);
      if (!ec) break;
      if (attempt == 2) fail(404, "not_found", "Object not found");  // replaced meanwhile: read the new version
    }
    // A mimetype that is not a string, or is not printable, falls back to
    // application/octet-stream.
    json meta = parse_json(r.get(0, 1));
    Response resp;
    resp.file = file.string();
    resp.file_size = size;
    std::string type = meta.value("mimetype", json("application/octet-stream")).is_string()
                           ? meta.value("mimetype", "application/octet-stream")
                           : "application/octet-stream";
    // Stored values written before they were checked at upload are checked again here.
    resp.set("Content-Type", stored_header_ok(type, 255) ? type : "application/octet-stream");
    if (meta.contains("eTag") && meta["eTag"].is_string() && stored_header_ok(meta["eTag"], 255))
      resp.set("ETag", meta["eTag"].get<std::string>());
    if (meta.contains("cacheControl") && meta["cacheControl"].is_string() && stored_header_ok(meta["cacheControl"], 255))
      resp.set("Cache-Control", how == Access::open ? meta["cacheControl"].get<std::string>() : "private, " + meta["cacheControl"].get<std::string>());
    resp.set("Last-Modified", r.get(0, 2));
    // Stored files are served from the API origin: never let them run as pages there.
    resp.set("X-Content-Type-Options", "nosniff");
    resp.set("Content-Security-Policy", "default-src 'none'; sandbox");
    for (const auto& [k, v] : parse_query_string(req.query))
      if (k == "download") {
        // An empty download value uses the last path segment: "a/b/c.txt" gives "c.txt". With no
        // slash, rfind gives npos, and npos + 1 wraps to 0, which yields the whole name.
        std::string fname = v.empty() ? name.substr(name.rfind('/') + 1) : v;
        if (fname.size() > 1024) fail(400, "InvalidRequest", "download name too long");
        resp.set("Content-Disposition", content_disposition(fname));
      }
    (void)head;
    return resp;
  }

  // Lists one folder level under a prefix. Names with a further '/' collapse into one folder row
  // with a null id and null metadata.
  Response list(const Caller& caller, const std::string& bucket_id) {
    Bucket b = bucket(bucket_id);
    json body = parse_json(req.body.empty() ? "{}" : req.body);
    if (!body.is_object()) fail(400, "InvalidRequest", "body must be a JSON object");
    // Leading slashes are dropped and a trailing one is added: "/docs" becomes "docs/".
    std::string prefix = body.value("prefix", json("")).is_string() ? body.value("prefix", "") : "";
    while (!prefix.empty() && prefix.front() == '/') prefix.erase(0, 1);
    if (!prefix.empty() && prefix.back() != '/') prefix += '/';
    // A limit or offset that is not an integer takes its default. The limit is then clamped to
    // 1..1000, and a negative offset becomes 0.
    long long limit = body.value("limit", json(100)).is_number_integer() ? body.value("limit", 100LL) : 100;
    long long offset = body.value("offset", json(0)).is_number_integer() ? body.value("offset", 0LL) : 0;
    limit = std::clamp(limit, 1LL, 1000LL);
    offset = std::max(0LL, offset);
    std::string search = body.value("search", json("")).is_string() ? body.value("search", "") : "";
    std::string column = "name", order = "asc";
    if (body.contains("sortBy") && body["sortBy"].is_object()) {
      const json& s = body["sortBy"];
      if (s.value("column", json("")).is_string()) column = s.value("column", "name");
      if (s.value("order", json("")).is_string()) order = to_lower(s.value("order", "asc"));
    }
    // The column and order are spliced into the SQL text, so they are limited to known values, and
    // the column is also quoted.
    static const std::vector<std::string> columns = {"name", "updated_at", "created_at", "last_accessed_at"};
    if (std::find(columns.begin(), columns.end(), column) == columns.end()) column = "name";
    if (order != "asc" && order != "desc") order = "asc";
    // r strips the prefix from each name. Folder rows group on the first segment. The search is a
    // case-insensitive prefix match on the item name, and ties are ordered by name.
    std::string sql =
        "with r as (select o.id, o.updated_at, o.created_at, o.last_accessed_at, o.metadata, "
        "                  substr(o.name, length($2) + 1) as rest "
        "           from storage.objects o where o.bucket_id = $1 and starts_with(o.name, $2)), "
        "items as (select split_part(rest, '/', 1) as name, null::uuid as id, null::timestamptz as updated_at, "
        "                 null::timestamptz as created_at, null::timestamptz as last_accessed_at, null::jsonb as metadata "
        "          from r where position('/' in rest) > 0 group by 1 "
        "          union all select rest, id, updated_at, created_at, last_accessed_at, metadata from r "
        "          where position('/' in rest) = 0) "
        "select coalesce(json_agg(i), '[]')::text from (select * from items where starts_with(lower(name), lower($3)) "
        "order by " + pg::quote_ident(column) + " " + order + " nulls last, name limit $4 offset $5) i";
    pg::Lease c = h.pool_.acquire();
    c->exec("begin");
    try {
      act_as(*c, caller);
      pg::Result r = c->query(sql, {b.id, prefix, search, std::to_string(limit), std::to_string(offset)});
      c->exec("commit");
      Response resp;
      resp.body = r.get(0, 0);
      resp.set("Content-Type", "application/json; charset=utf-8");
      return resp;
    } catch (...) {
      c->exec("rollback");
      throw;
    }
  }

  // Names the caller may read, among `names`.
  std::vector<std::string> readable(const Caller& caller, const std::string& bucket_id, const std::vector<std::string>& names) {
    pg::Lease c = h.pool_.acquire();
    c->exec("begin");
    try {
      act_as(*c, caller);
      pg::Result r = c->query(
          "select name from storage.objects where bucket_id = $1 and name in (select jsonb_array_elements_text($2::jsonb))",
          {bucket_id, json(names).dump()});
      c->exec("commit");
      std::vector<std::string> out;
      for (int i = 0; i < r.rows(); ++i) out.push_back(r.get(i, 0));
      return out;
    } catch (...) {
      c->exec("rollback");
      throw;
    }
  }

  // The token is signed with url_secret_, not the API secret, and its "url" claim is compared with
  // the requested path when the link is used.
  std::string sign_url(const std::string& bucket_id, const std::string& name, long long expires_in) {
    int64_t now = now_seconds();
    std::string token = jwt::sign({{"url", bucket_id + "/" + name}, {"iat", now}, {"exp", now + expires_in}}, h.url_secret_);
    return "/object/sign/" + bucket_id + "/" + name + "?token=" + token;
  }

  Response sign(const Caller& caller, const std::string& bucket_id, const std::string& name) {
    Bucket b = bucket(bucket_id);
    json body = parse_json(req.body.empty() ? "{}" : req.body);
    if (!body.is_object() || !body.contains("expiresIn") || !body["expiresIn"].is_number())
      fail(400, "InvalidRequest", "body must have required property 'expiresIn'");
    // Fractional seconds are truncated, and the lifetime is capped at ten years.
    long long expires = static_cast<long long>(body["expiresIn"].get<double>());
    if (expires < 1) fail(400, "InvalidRequest", "expiresIn must be >= 1");
    expires = std::min(expires, 10LL * 365 * 24 * 3600);
    // An empty name selects the batch form: at most 1000 string paths are kept, and other entries
    // are skipped. Each kept path gets one entry, with an error when the path is not readable.
    if (name.empty()) {
      if (!body.contains("paths") || !body["paths"].is_array()) fail(400, "InvalidRequest", "body must have required property 'paths'");
      std::vector<std::string> paths;
      for (const auto& p : body["paths"])
        if (p.is_string() && paths.size() < 1000) paths.push_back(clean_name(p.get<std::string>()));
      auto ok = readable(caller, b.id, paths);
      json out = json::array();
      for (const auto& p : paths) {
        if (std::find(ok.begin(), ok.end(), p) != ok.end())
          out.push_back({{"error", nullptr}, {"path", p}, {"signedURL", sign_url(b.id, p, expires)}});
        else
          out.push_back({{"error", "Either the object does not exist or you do not have access to it"}, {"path", p}, {"signedURL", nullptr}});
      }
      return Response::json(200, out);
    }
    check_name(name);
    if (readable(caller, b.id, {name}).empty()) fail(404, "not_found", "Object not found");
    return Response::json(200, {{"signedURL", sign_url(b.id, name, expires)}});
  }

  // Deletes under the caller's policies and unlinks only the files of the returned rows, after
  // commit. Names not found or not visible are simply missing from the output.
  Response remove(const Caller& caller, const std::string& bucket_id, const std::vector<std::string>& names) {
    Bucket b = bucket(bucket_id);
    pg::Result r;
    {
      pg::Lease c = h.pool_.acquire();
      c->exec("begin");
      try {
        act_as(*c, caller);
        r = c->query(
            "delete from storage.objects where bucket_id = $1 and name in (select jsonb_array_elements_text($2::jsonb)) "
            "returning version, json_build_object('name', name, 'id', id, 'bucket_id', bucket_id, 'owner', owner, "
            "'updated_at', updated_at, 'created_at', created_at, 'last_accessed_at', last_accessed_at, "
            "'metadata', metadata)::text",
            {b.id, json(names).dump()});
        c->exec("commit");
      } catch (...) {
        c->exec("rollback");
        throw;
      }
    }
    json out = json::array();
    for (int i = 0; i < r.rows(); ++i) {
      ::unlink(file_of(b.id, r.get(i, 0)).c_str());
      out.push_back(parse_json(r.get(i, 1)));
    }
    return Response::json(200, out);
  }

  // Moves stored metadata fields to the output names; user_metadata goes out as "metadata".
  Response info(const Caller& caller, const std::string& bucket_id, const std::string& name) {
    check_name(name);
    Bucket b = bucket(bucket_id);
    pg::Lease c = h.pool_.acquire();
    c->exec("begin");
    try {
      act_as(*c, caller);
      pg::Result r = c->query(
          "select json_build_object('id', id, 'version', version, 'name', name, 'bucket_id', bucket_id, "
          "'updated_at', updated_at, 'created_at', created_at, 'last_accessed_at', last_accessed_at, "
          "'size', (metadata->>'size')::bigint, 'cache_control', metadata->>'cacheControl', "
          "'content_type', metadata->>'mimetype', 'etag', metadata->>'eTag', 'last_modified', updated_at, "
          "'metadata', user_metadata)::text from storage.objects where bucket_id = $1 and name = $2",
          {b.id, name});
      c->exec("commit");
      if (r.rows() == 0) fail(404, "not_found", "Object not found");
      Response resp;
      resp.body = r.get(0, 0);
      resp.set("Content-Type", "application/json; charset=utf-8");
      return resp;
    } catch (...) {
      try {
        c->exec("rollback");
      } catch (...) {
      }
      throw;
    }
  }

  // An empty id lists all buckets. The aggregate always returns one row, so the 404 applies only
  // to a single id.
  Response buckets(const Caller& caller, const std::string& id) {
    pg::Lease c = h.pool_.acquire();
    c->exec("begin");
    try {
      act_as(*c, caller);
      std::string cols =
          "json_build_object('id', id, 'name', name, 'owner', owner, 'public', public, 'file_size_limit', file_size_limit, "
          "'allowed_mime_types', allowed_mime_types, 'created_at', created_at, 'updated_at', updated_at)";
      pg::Result r = id.empty()
                         ? c->query("select coalesce(json_agg(" + cols + " order by name), '[]')::text from storage.buckets")
                         : c->query("select " + cols + "::text from storage.buckets where id = $1", {id});
      c->exec("commit");
      if (r.rows() == 0) fail(404, "Bucket not found", "Bucket not found");
      Response resp;
      resp.body = r.get(0, 0);
      resp.set("Content-Type", "application/json; charset=utf-8");
      return resp;
    } catch (...) {
      try {
        c->exec("rollback");
      } catch (...) {
      }
      throw;
    }
  }

  // Order matters: public/ and sign/ are matched before the generic GET download, which would
  // otherwise read "public" as a bucket id.
  Response route(const std::string& path, BodySource* body) {
    const std::string& m = req.method;
    bool get = m == "GET" || m == "HEAD";
    if (path == "bucket" || path == "bucket/") {
      if (!get) fail(403, "Unauthorized", "buckets are managed by migrations");
      return buckets(caller_of(req, h.jwt_secret_, true), "");
    }
    if (path.rfind("bucket/", 0) == 0) {
      if (!get) fail(403, "Unauthorized", "buckets are managed by migrations");
      return buckets(caller_of(req, h.jwt_secret_, true), path.substr(7));
    }
    if (path.rfind("object/", 0) != 0) fail(404, "not_found", "Route not found");
    std::string rest = path.substr(7);
    auto take = [&](const std::string& prefix) {
      if (rest.rfind(prefix, 0) != 0) return false;
      rest = rest.substr(prefix.size());
      return true;
    };
    if (get && take("public/")) {
      auto [b, n] = split(rest);
      return download(std::nullopt, b, clean_name(n), Access::open, m == "HEAD");
    }
    if (get && take("sign/")) {
      auto [b, n] = split(rest);
      n = clean_name(n);
      std::string token;
      for (const auto& [k, v] : parse_query_string(req.query))
        if (k == "token") token = v;
      auto v = jwt::verify(token, h.url_secret_, now_seconds());
      if (!v.error.empty()) fail(400, "InvalidJWT", v.expired ? "jwt expired" : "invalid signature");
      if (v.claims.value("url", json("")) != json(b + "/" + n)) fail(400, "InvalidSignature", "The url do not match the signature");
      return download(std::nullopt, b, n, Access::signed_url, m == "HEAD");
    }
    if (m == "POST" && take("sign/")) {
      auto [b, n] = split(rest);
      return sign(caller_of(req, h.jwt_secret_, true), b, clean_name(n));
    }
    if (m == "POST" && take("list/")) return list(caller_of(req, h.jwt_secret_, true), rest);
    if (get && take("info/")) {
      // An optional "authenticated/" segment is skipped.
      take("authenticated/");
      auto [b, n] = split(rest);
      return info(caller_of(req, h.jwt_secret_, true), b, clean_name(n));
    }
    if (get) {
      take("authenticated/");
      auto [b, n] = split(rest);
      return download(caller_of(req, h.jwt_secret_, true), b, clean_name(n), Access::caller, m == "HEAD");
    }
    if (m == "DELETE") {
      auto [b, n] = split(rest);
      Caller caller = caller_of(req, h.jwt_secret_, true);
      if (!n.empty()) return remove(caller, b, {clean_name(n)});
      json body = parse_json(req.body.empty() ? "{}" : req.body);
      if (!body.is_object() || !body.contains("prefixes") || !body["prefixes"].is_array())
        fail(400, "InvalidRequest", "body must have required property 'prefixes'");
      std::vector<std::string> names;
      for (const auto& p : body["prefixes"])
        if (p.is_string()) names.push_back(clean_name(p.get<std::string>()));
      // The count is checked after collecting, so strings that are not paths do not count toward
      // it.
      if (names.size() > 1000) fail(400, "InvalidRequest", "at most 1000 objects per request");
      return remove(caller, b, names);
    }
    // An upload needs a streamed body; without one, the request falls through to 404.
    if ((m == "POST" || m == "PUT") && body) {
      if (rest.rfind("upload/sign/", 0) == 0 || rest == "move" || rest == "copy")
        fail(501, "NotImplemented", "not supported by this server");
      auto [b, n] = split(rest);
      return upload(caller_of(req, h.jwt_secret_, true), b, clean_name(n), body);
    }
    fail(404, "not_found", "Route not found");
  }
};

StorageHandler::StorageHandler(pg::Pool& pool, std::string root, const std::string& jwt_secret)
    : pool_(pool), root_(std::move(root)), jwt_secret_(jwt_secret),
      url_secret_(hmac_sha256(jwt_secret, "halvane storage signed urls")) {
  fs::create_directories(root_);
  std::error_code ec;
  // Staged files left over from an earlier run are cleared at start.
  fs::remove_all(fs::path(root_) / ".incoming", ec);  // uploads cut short by a stop
}

// Decides which requests get a streamed body: only object uploads. 19 is the length of
// "/storage/v1/object/".
bool StorageHandler::streams_body(const std::string& method, const std::string& path) {
  if (method != "POST" && method != "PUT") return false;
  if (path.rfind("/storage/v1/object/", 0) != 0) return false;
  std::string rest = path.substr(19);
  for (const char* p : {"sign/", "list/", "list-v2/", "move", "copy", "upload/sign/"})
    if (rest.rfind(p, 0) == 0) return false;
  return true;
}

// A StorageError keeps its own status. Database errors are logged and give 403 for 42501, 401 for
// PT401, and otherwise 500 with a generic message. JSON errors give 400. Each of these responses
// drains the body first; other exceptions leave `handle` unchanged.
Response StorageHandler::handle(const Request& req, const std::string& path, BodySource* body) {
  Impl impl{*this, req};
  try {
    return impl.route(path, body);
  } catch (const StorageError& e) {
    Response r = error_response(e.status, e.error, e.message);
    settle(body, r);
    return r;
  } catch (const pg::Error& e) {
    std::cerr << "[storage] " << req.method << " " << req.path << ": " << e.what() << "\n";
    Response r = e.sqlstate == "42501"   ? error_response(403, "Unauthorized", e.what())
                 : e.sqlstate == "PT401" ? error_response(401, "InvalidJWT", e.what())
                                         : error_response(500, "DatabaseError", "database error");
    settle(body, r);
    return r;
  } catch (const nlohmann::json::exception&) {
    Response r = error_response(400, "InvalidRequest", "request text is not valid UTF-8");
    settle(body, r);
    return r;
  }
}

}  // namespace halvane
