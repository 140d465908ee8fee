// The command bridge between the page and the host: {id, cmd, args} messages in, replies,
// channel messages and resource ids out. Platform-neutral; the shell supplies the script runner.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "access.h"

namespace halvane {

using Json = nlohmann::json;

// A command's outcome: a JSON value, or an error text.
struct Result {
  bool ok = true;
  Json value;
  static Result success(Json v = nullptr) { return {true, std::move(v)}; }
  static Result error(std::string text) { return {false, Json(std::move(text))}; }
};

// Native objects kept for the page, referred to by integer ids.
class ResourceTable {
 public:
  int64_t add(std::shared_ptr<void> object);
  std::shared_ptr<void> get(int64_t rid) const;
  bool close(int64_t rid);
  size_t size() const;

 private:
  mutable std::mutex mutex_;
  int64_t next_ = 1;
  std::map<int64_t, std::shared_ptr<void>> objects_;
};

// Ordered, numbered messages to a page callback, closed by an end marker.
class Channel {
 public:
  using Emit = std::function<void(int64_t callback_id, const Json& payload)>;
  Channel(int64_t callback_id, Emit emit) : id_(callback_id), emit_(std::move(emit)) {}
  void send(const Json& message);
  void end();
  int64_t id() const { return id_; }

 private:
  std::mutex mutex_;
  int64_t id_;
  Emit emit_;
  int64_t index_ = 0;
  bool ended_ = false;
};

// What a command handler receives besides its arguments.
struct Invocation {
  std::string window;  // label of the calling window
  Json args;
  std::function<void(Result)> respond;  // call exactly once, from any thread
  // The channel passed as argument `name` ("__CHANNEL__:<callbackId>"), or null.
  std::shared_ptr<Channel> channel(const std::string& name) const;
  Channel::Emit emit;
  ResourceTable* resources = nullptr;
};

using CommandHandler = std::function<void(Invocation&)>;

class Bridge {
 public:
  // `run_script` evaluates a script in the page that sent the call (the platform does it on its
  // main thread; safe to call from any thread).
  Bridge(const AccessList& access, std::function<void(const std::string& script)> run_script);

  // Application commands: always allowed to the application's own content.
  void add_command(std::string name, CommandHandler handler);
  // Application commands that only windows granted them by the access list may call.
  void add_granted_command(std::string name, CommandHandler handler);
  // Plugin commands: "plugin:<plugin>|<command>", subject to the access list.
  void add_plugin_command(std::string_view plugin, std::string_view command, CommandHandler handler);

  // Handles one posted message. `trusted_origin` is false when the page is not the embedded content.
  void handle_message(std::string_view window, std::string_view text, bool trusted_origin);

  // Dispatch without the wire form (tests, native callers).
  void call(std::string_view window, const std::string& cmd, Json args, bool trusted_origin,
            std::function<void(Result)> respond);

  ResourceTable& resources() { return resources_; }

  static std::string reply_script(int64_t id, const Result& result);
  static std::string callback_script(int64_t callback_id, const Json& payload);

 private:
  const AccessList& access_;
  std::function<void(const std::string&)> run_script_;
  std::map<std::string, CommandHandler, std::less<>> commands_;
  std::set<std::string, std::less<>> granted_;
  ResourceTable resources_;
};

std::string not_allowed_error(std::string_view cmd);
std::string unknown_command_error(std::string_view cmd);

}  // namespace halvane
