/*
 * Runs the updater plugin's four commands: check fetches a release description from the configured
 * endpoints, download fetches and signature-checks the archive, install puts a downloaded archive
 * in place of the running executable, and download_and_install does both in one job. Each command
 * handler posts its work to the updater's worker_, and stop() raises cancel_ so running transfers
 * abort. Results pass between commands as resource ids: check keeps an UpdateObject and download a
 * BytesObject in maps keyed by ids from the page's resource table, and a later command accepts an
 * id only while that table still maps it to the same object. HTTP goes through an HttpFetcher;
 * CurlFetcher is the libcurl one.
 */
#include "updater.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>

#include "minisign.h"

namespace halvane {

// The release found by check, with the version that was running when it was checked.
struct Updater::UpdateObject {
  Release release;
  std::string current_version;
};

// install compares this pointer with the update it is given, so bytes are installed only together
// with the update they were downloaded for.
struct Updater::BytesObject {
  std::shared_ptr<UpdateObject> update;  // the release these verified bytes belong to
  std::string archive;
};

// Per-call settings; downgrades stay off unless a check call asks for them.
struct Updater::Options {
  FetchOptions fetch;
  std::string target = kUpdatePlatform;
  bool allow_downgrades = false;
};

namespace {

// Accepts only letters, digits and the token punctuation of HTTP header names, up to 256
// characters, so a name cannot carry a colon, a space or a line break.
bool header_name_ok(const std::string& s) {
  static constexpr std::string_view kSpecials = "!#$%&'*+-.^_`|~";
  return !s.empty() && s.size() <= 256 && std::all_of(s.begin(), s.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || kSpecials.find(c) != std::string_view::npos;
  });
}

// Refuses control bytes below 0x20 and DEL, which keeps CR and LF out of header values and
// proxies; bytes from 0x80 up pass.
bool printable(const std::string& s, size_t max) {
  return s.size() <= max && std::all_of(s.begin(), s.end(), [](char c) {
    return static_cast<unsigned char>(c) >= 0x20 && c != 0x7f;
  });
}

// Reads the optional arguments of the commands; the error names the argument.
std::optional<std::string> parse_options(const Json& args, FetchOptions& fetch, std::string* target,
                                         bool* allow_downgrades) {
  // headers may be a list of [name, value] pairs or an object of name to value; null counts as
  // absent.
  if (auto it = args.find("headers"); it != args.end() && !it->is_null()) {
    auto add = [&](const Json& name, const Json& value) {
      if (!name.is_string() || !value.is_string()) return false;
      const auto& n = name.get_ref<const std::string&>();
      const auto& v = value.get_ref<const std::string&>();
      if (!header_name_ok(n) || !printable(v, 8192)) return false;
      fetch.headers.emplace_back(n, v);
      return true;
    };
    // size() counts pairs or members, so either form allows at most 32 headers; one bad entry
    // fails the whole argument, and && stops further add calls after it.
    bool ok = it->size() <= 32;
    if (ok && it->is_array()) {
      for (const auto& pair : *it) ok = ok && pair.is_array() && pair.size() == 2 && add(pair[0], pair[1]);
    } else if (ok && it->is_object()) {
      for (const auto& [name, value] : it->items()) ok = ok && add(Json(name), value);
    } else {
      ok = false;
    }
    if (!ok) return "invalid args `headers`: a list of up to 32 header names and values";
  }
  if (auto it = args.find("timeout"); it != args.end() && !it->is_null()) {
    // The timeout is read as a double and cut to whole milliseconds, so 1500.7 becomes 1500.
    if (!it->is_number() || it->get<double>() < 1 || it->get<double>() > 3'600'000) {
      return "invalid args `timeout`: milliseconds between 1 and 3600000";
    }
    fetch.timeout_ms = static_cast<long>(it->get<double>());
  }
  if (auto it = args.find("proxy"); it != args.end() && !it->is_null()) {
    if (!it->is_string() || !printable(it->get_ref<const std::string&>(), 2048)) return "invalid args `proxy`";
    fetch.proxy = it->get<std::string>();
  }
  // target and allowDowngrades are read only when the caller passes a place for them; check does,
  // while the download commands pass null and ignore them.
  if (target) {
    if (auto it = args.find("target"); it != args.end() && !it->is_null()) {
      const bool ok = it->is_string() && !it->get_ref<const std::string&>().empty() &&
                      printable(it->get_ref<const std::string&>(), 64);
      if (!ok) return "invalid args `target`";
      *target = it->get<std::string>();
    }
  }
  if (allow_downgrades) {
    if (auto it = args.find("allowDowngrades"); it != args.end() && !it->is_null()) {
      if (!it->is_boolean()) return "invalid args `allowDowngrades`";
      *allow_downgrades = it->get<bool>();
    }
  }
  return std::nullopt;
}

// Only an integer JSON number counts; a float or a string gives nullopt, which the callers report
// as an invalid id.
std::optional<int64_t> rid_arg(const Json& args, const char* name) {
  auto it = args.find(name);
  if (it == args.end() || !it->is_number_integer()) return std::nullopt;
  return it->get<int64_t>();
}

class CurlFetcher final : public HttpFetcher {
 public:
  explicit CurlFetcher(std::string user_agent) : user_agent_(std::move(user_agent)) {
    curl_global_init(CURL_GLOBAL_DEFAULT);
  }

  // Returns either a body or an error: the body is cleared whenever an error is set.
  FetchResult get(const std::string& url, const FetchOptions& options, const std::atomic<bool>& cancel) override {
    FetchResult out;
    // The address is checked before any connection is made.
    if (!update_url_allowed(url)) return {{}, "not an allowed update address"};
    CURL* curl = curl_easy_init();
    if (!curl) return {{}, "cannot start a transfer"};
    Transfer t{&options, &out.body, &cancel};
    curl_slist* headers = nullptr;
    for (const auto& [name, value] : options.headers) headers = curl_slist_append(headers, (name + ": " + value).c_str());
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    // The first request may use http or https; redirects, at most five, must use https.
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 5L);
    // Keeps libcurl from using signals for timeouts, since this runs on a worker thread.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_USERAGENT, user_agent_.c_str());
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 30L);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);  // a stalled server ends the transfer
    // Together with the line above, a transfer slower than 1 byte per second for 60 seconds is
    // aborted.
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, 60L);
    if (options.timeout_ms) curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, *options.timeout_ms);
    if (options.proxy) curl_easy_setopt(curl, CURLOPT_PROXY, options.proxy->c_str());
    // A larger declared size aborts early with CURLE_FILESIZE_EXCEEDED; on_write enforces the same
    // limit when the size is not declared.
    curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(options.max_bytes));
    if (headers) curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &CurlFetcher::on_write);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
    // Turns on the progress callback so cancel_ is checked even while no data arrives.
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &CurlFetcher::on_progress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &t);
    t.curl = curl;
    CURLcode rc = curl_easy_perform(curl);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    // too_large is checked first because a refused write makes libcurl report a generic write
    // error.
    if (t.too_large || rc == CURLE_FILESIZE_EXCEEDED) {
      out.error = "the answer is larger than allowed";
    } else if (rc != CURLE_OK) {
      out.error = curl_easy_strerror(rc);
    } else if (status != 200) {
      out.error = "the update server answered HTTP " + std::to_string(status);
    }
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    if (!out.error.empty()) out.body.clear();
    return out;
  }

 private:
  // State shared with the two callbacks through their user pointer; it lives on get's stack for
  // the whole transfer.
  struct Transfer {
    const FetchOptions* options;
    std::string* body;
    const std::atomic<bool>* cancel;
    CURL* curl = nullptr;
    bool started = false;
    bool too_large = false;
  };

  // Returning less than n aborts the transfer. too_large is set only when not cancelled, so a
  // cancel reports libcurl's own abort message. With max_bytes 100, 90 bytes held and a 20-byte
  // chunk: 110 > 100, so it aborts with too_large.
  static size_t on_write(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const size_t n = size * count;
    if (t->cancel->load() || t->body->size() + n > t->options->max_bytes) {
      t->too_large = !t->cancel->load();
      return 0;
    }
    long status = 0;
    // Only a 200 answer drives the on_start and on_chunk callbacks; other bodies are still stored
    // and later cleared as errors.
    curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &status);
    if (status == 200) {
      if (!t->started) {
        t->started = true;
        curl_off_t length = -1;
        curl_easy_getinfo(t->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
        // An unknown length (-1) or a zero length is reported as 0.
        if (t->options->on_start) t->options->on_start(length > 0 ? static_cast<uint64_t>(length) : 0);
      }
      if (t->options->on_chunk) t->options->on_chunk(n);
    }
    t->body->append(data, n);
    return n;
  }

  // A nonzero return aborts the transfer with CURLE_ABORTED_BY_CALLBACK.
  static int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<Transfer*>(user)->cancel->load() ? 1 : 0;
  }

  std::string user_agent_;
};

}  // namespace

std::unique_ptr<HttpFetcher> curl_fetcher(std::string user_agent) {
  return std::make_unique<CurlFetcher>(std::move(user_agent));
}

Updater::Updater(std::unique_ptr<HttpFetcher> http, std::function<std::filesystem::path()> current_executable,
                 std::function<void(shell::App&, const std::filesystem::path&)> installed)
    : http_(std::move(http)), current_executable_(std::move(current_executable)), installed_(std::move(installed)) {}

Updater::~Updater() { stop(); }

void Updater::stop() {
  cancel_ = true;
  worker_.stop();
}

// The copy lets the job own the invocation after the handler returns; an exception from the job
// becomes an error result instead of leaving the call unanswered.
void Updater::run(Invocation& inv, std::function<void(Invocation&)> job) {
  Invocation copy = inv;
  if (!worker_.post([copy, job = std::move(job)]() mutable {
        try {
          job(copy);
        } catch (const std::exception& e) {
          copy.respond(Result::error(e.what()));
        }
      })) {
    inv.respond(Result::error(kShuttingDown));
  }
}

// Under mutex_, drops closed ids, then registers the object both in the page's resource table and
// in this map under the same id.
template <typename T>
int64_t Updater::keep(std::map<int64_t, std::shared_ptr<T>>& table, const Invocation& inv, std::shared_ptr<T> object) {
  std::lock_guard lock(mutex_);
  prune(inv);  // ids the page closed since: their objects go now
  int64_t rid = inv.resources->add(object);
  table[rid] = std::move(object);
  return rid;
}

// Runs with mutex_ held by keep; removes every entry whose id no longer maps to the same object in
// the page's table.
void Updater::prune(const Invocation& inv) {
  auto sweep = [&](auto& table) {
    for (auto it = table.begin(); it != table.end();) {
      // Pointers are compared, so an id the page closed and then reused for another object also
      // counts as gone.
      it = inv.resources->get(it->first).get() == it->second.get() ? std::next(it) : table.erase(it);
    }
  };
  sweep(updates_);
  sweep(bytes_);
}

template <typename T>
std::shared_ptr<T> Updater::lookup(const std::map<int64_t, std::shared_ptr<T>>& table, const Invocation& inv, int64_t rid) {
  std::lock_guard lock(mutex_);
  auto it = table.find(rid);
  // The page may have closed the id (plugin:resources|close): only a live id of this kind counts.
  if (it == table.end() || !inv.resources || inv.resources->get(rid).get() != it->second.get()) return nullptr;
  return it->second;
}

void Updater::install_commands(Bridge& bridge, shell::App& app) {
  // The handlers keep the updater alive; the jobs on its worker only point at it, so the last owner
  // is never the worker itself (stop() joins the worker before the updater goes).
  auto self = shared_from_this();
  // Each handler only posts a job; the work and its answer happen on the worker.
  bridge.add_plugin_command("updater", "check", [self, &app](Invocation& inv) {
    self->run(inv, [u = self.get(), &app](Invocation& i) { u->check(app, i); });
  });
  bridge.add_plugin_command("updater", "download", [self, &app](Invocation& inv) {
    self->run(inv, [u = self.get(), &app](Invocation& i) { u->download(app, i); });
  });
  bridge.add_plugin_command("updater", "install", [self, &app](Invocation& inv) {
    self->run(inv, [u = self.get(), &app](Invocation& i) { u->install(app, i); });
  });
  bridge.add_plugin_command("updater", "download_and_install", [self, &app](Invocation& inv) {
    self->run(inv, [u = self.get(), &app](Invocation& i) { u->download_and_install(app, i); });
  });
}

// Endpoints are tried in order and the first that yields a valid description decides the answer;
// if all fail, the last error is reported.
void Updater::check(shell::App& app, Invocation inv) {
  Options options;
  // The description download is capped at kMaxReleaseDescription bytes.
  options.fetch.max_bytes = kMaxReleaseDescription;
  if (auto err = parse_options(inv.args, options.fetch, &options.target, &options.allow_downgrades)) {
    return inv.respond(Result::error(*err));
  }
  const auto& settings = app.config().updater;
  if (settings.endpoints.empty()) return inv.respond(Result::error("no update endpoint is configured"));
  const std::string& current = app.config().identity.version;
  std::string error;
  for (const auto& endpoint : settings.endpoints) {
    FetchResult fetched = http_->get(endpoint, options.fetch, cancel_);
    if (!fetched.error.empty()) {
      error = "could not fetch the release description: " + fetched.error;
      continue;
    }
    ReleaseCheck checked = check_release_description(fetched.body, current, options.target, options.allow_downgrades);
    if (!checked.error.empty()) {
      error = checked.error;
      continue;
    }
    // No newer release for this target answers success with no value.
    if (!checked.release) return inv.respond(Result::success());
    auto update = std::make_shared<UpdateObject>(UpdateObject{std::move(*checked.release), current});
    // The page gets this id back and passes it as rid to download or download_and_install.
    const int64_t rid = keep(updates_, inv, update);
    const Release& r = update->release;
    return inv.respond(Result::success(Json{{"rid", rid},
                                            {"currentVersion", current},
                                            {"version", r.version},
                                            {"date", r.pub_date ? Json(*r.pub_date) : Json(nullptr)},
                                            {"body", r.notes},
                                            {"rawJson", r.raw}}));
  }
  inv.respond(Result::error(error));
}

std::optional<std::string> Updater::fetch_verified(shell::App& app, const UpdateObject& update, const Options& options,
                                                   const std::shared_ptr<Channel>& progress, std::string& error) {
  // Starts from the caller's fetch options and raises the size cap to kMaxReleaseArchive.
  FetchOptions fetch = options.fetch;
  fetch.max_bytes = kMaxReleaseArchive;
  // Progress events go out only when the page gave an onEvent channel; Started carries a null
  // contentLength when the length is unknown.
  if (progress) {
    fetch.on_start = [progress](uint64_t length) {
      progress->send(Json{{"event", "Started"}, {"data", {{"contentLength", length ? Json(length) : Json(nullptr)}}}});
    };
    fetch.on_chunk = [progress](size_t chunk) {
      progress->send(Json{{"event", "Progress"}, {"data", {{"chunkLength", chunk}}}});
    };
  }
  FetchResult fetched = http_->get(update.release.url, fetch, cancel_);
  if (!fetched.error.empty()) {
    error = "could not download the update: " + fetched.error;
    // The channel is ended on failure as well as on success.
    if (progress) progress->end();
    return std::nullopt;
  }
  if (progress) {
    // Finished is sent before the signature check, so it does not mean the download is valid.
    progress->send(Json{{"event", "Finished"}});
    progress->end();
  }
  // Nothing of the download is used before its signature checks out against the built-in key.
  if (auto err = minisign_verify(fetched.body, update.release.signature, app.config().updater.public_key)) {
    error = "the update's signature is not valid: " + *err;
    return std::nullopt;
  }
  return std::move(fetched.body);
}

std::optional<std::string> Updater::install_archive(const std::string& archive, std::filesystem::path& target) {
  // exchange sets the flag and returns its old value, so a second install while one runs is
  // refused. The flag is cleared on failure but stays set after success, so later installs in this
  // process are refused.
  if (installing_.exchange(true)) return "an update is already being installed";
  std::string error;
  auto executable = extract_host_executable(archive, &error);
  if (!executable) {
    installing_ = false;
    return "could not unpack the update: " + error;
  }
  // The path of the running executable; install_executable writes the new one there and the caller
  // hands it to installed_.
  target = current_executable_();
  if (auto err = install_executable(target, *executable)) {
    installing_ = false;
    return "could not install the update: " + *err;
  }
  return std::nullopt;
}

// rid must be a live update id; the answer is the id of the new BytesObject, for install.
void Updater::download(shell::App& app, Invocation inv) {
  Options options;
  if (auto err = parse_options(inv.args, options.fetch, nullptr, nullptr)) return inv.respond(Result::error(*err));
  auto rid = rid_arg(inv.args, "rid");
  auto update = rid ? lookup(updates_, inv, *rid) : nullptr;
  if (!update) return inv.respond(Result::error("invalid args `rid`: not an update"));
  std::string error;
  auto archive = fetch_verified(app, *update, options, inv.channel("onEvent"), error);
  if (!archive) return inv.respond(Result::error(error));
  auto bytes = std::make_shared<BytesObject>(BytesObject{update, std::move(*archive)});
  inv.respond(Result::success(keep(bytes_, inv, bytes)));
}

// Needs both ids, and the bytes must belong to exactly this update object, compared by pointer.
void Updater::install(shell::App& app, Invocation inv) {
  auto update_rid = rid_arg(inv.args, "updateRid");
  auto bytes_rid = rid_arg(inv.args, "bytesRid");
  auto update = update_rid ? lookup(updates_, inv, *update_rid) : nullptr;
  auto bytes = bytes_rid ? lookup(bytes_, inv, *bytes_rid) : nullptr;
  if (!update) return inv.respond(Result::error("invalid args `updateRid`: not an update"));
  if (!bytes || bytes->update != update) return inv.respond(Result::error("invalid args `bytesRid`: not this update's download"));
  std::filesystem::path target;
  if (auto err = install_archive(bytes->archive, target)) return inv.respond(Result::error(*err));
  // The page is answered before installed_ runs with the app.
  inv.respond(Result::success());
  installed_(app, target);
}

// Like download followed by install, but the archive is never kept as a resource.
void Updater::download_and_install(shell::App& app, Invocation inv) {
  Options options;
  if (auto err = parse_options(inv.args, options.fetch, nullptr, nullptr)) return inv.respond(Result::error(*err));
  auto rid = rid_arg(inv.args, "rid");
  auto update = rid ? lookup(updates_, inv, *rid) : nullptr;
  if (!update) return inv.respond(Result::error("invalid args `rid`: not an update"));
  std::string error;
  auto archive = fetch_verified(app, *update, options, inv.channel("onEvent"), error);
  if (!archive) return inv.respond(Result::error(error));
  std::filesystem::path target;
  if (auto err = install_archive(*archive, target)) return inv.respond(Result::error(*err));
  inv.respond(Result::success());
  installed_(app, target);
}

// Registers the updater's commands when the plugin is installed on a bridge.
shell::Plugin updater_plugin(std::shared_ptr<Updater> updater) {
  return {"updater", [updater](Bridge& bridge, shell::App& app) { updater->install_commands(bridge, app); }};
}

}  // namespace halvane
