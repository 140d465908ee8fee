/*
 * Runs page-to-host calls and sends results back as script text. `handle_message` parses an {id,
 * cmd, args} message and passes it to `call`. `call` rejects untrusted origins, applies the access
 * list to plugin and granted commands, and invokes the registered handler with an `Invocation`.
 * The Invocation's `respond` reaches the page only once, through `reply_script` and the shell's
 * `run_script`. Channels built from arguments emit numbered messages through `callback_script`,
 * and `ResourceTable` keeps native objects behind integer ids until "close" removes them.
 */
#include "bridge.h"

#include <atomic>

namespace halvane {

namespace {
// ASCII-only JSON for a script literal; text that is not valid UTF-8 (e.g. from a database) gets U+FFFD.
std::string dump_for_page(const Json& value) { return value.dump(-1, ' ', true, Json::error_handler_t::replace); }
}  // namespace

int64_t ResourceTable::add(std::shared_ptr<void> object) {
  std::lock_guard lock(mutex_);
  // Ids start at 1 and only increase, so a closed id is never handed out again while the table
  // lives.
  int64_t rid = next_++;
  objects_.emplace(rid, std::move(object));
  return rid;
}

std::shared_ptr<void> ResourceTable::get(int64_t rid) const {
  std::lock_guard lock(mutex_);
  auto it = objects_.find(rid);
  // An unknown or already closed id yields a null pointer.
  return it == objects_.end() ? nullptr : it->second;
}

bool ResourceTable::close(int64_t rid) {
  std::lock_guard lock(mutex_);
  // Returns false for an unknown id or for one that was already closed.
  return objects_.erase(rid) > 0;
}

size_t ResourceTable::size() const {
  std::lock_guard lock(mutex_);
  return objects_.size();
}

void Channel::send(const Json& message) {
  std::lock_guard lock(mutex_);
  if (ended_) return;
  // Emitting while holding the lock keeps the index order the same as the emit order across
  // threads. Sends that arrive after `end` are dropped.
  emit_(id_, Json{{"index", index_++}, {"message", message}});
}

void Channel::end() {
  std::lock_guard lock(mutex_);
  if (ended_) return;
  ended_ = true;
  // The end marker takes the next index, e.g. three messages numbered 0 to 2 are followed by the
  // end marker at index 3. A second `end` emits nothing.
  emit_(id_, Json{{"index", index_++}, {"end", true}});
}

std::shared_ptr<Channel> Invocation::channel(const std::string& name) const {
  static constexpr std::string_view kPrefix = "__CHANNEL__:";
  if (!args.is_object() || !args.contains(name) || !args[name].is_string()) return nullptr;
  const auto& text = args[name].get_ref<const std::string&>();
  // Example: "__CHANNEL__:42" yields channel 42. "__CHANNEL__:42x" fails the length check below,
  // and an empty or non-numeric tail makes `stoll` throw. Both cases return null.
  if (text.compare(0, kPrefix.size(), kPrefix) != 0) return nullptr;
  try {
    size_t used = 0;
    int64_t id = std::stoll(text.substr(kPrefix.size()), &used);
    if (used != text.size() - kPrefix.size()) return nullptr;
    // Each call builds a new Channel with its own counter, so fetching the same argument twice
    // gives two separately numbered streams.
    return std::make_shared<Channel>(id, emit);
  } catch (...) {
    return nullptr;
  }
}

std::string not_allowed_error(std::string_view cmd) { return std::string(cmd) + " not allowed by the access list"; }
std::string unknown_command_error(std::string_view cmd) { return "unknown command: " + std::string(cmd); }

Bridge::Bridge(const AccessList& access, std::function<void(const std::string&)> run_script)
    : access_(access), run_script_(std::move(run_script)) {
  // Built-in command that frees a page resource. It replies with an error when rid is missing, is
  // not an integer, or is not in the table.
  add_plugin_command("resources", "close", [this](Invocation& inv) {
    if (!inv.args.contains("rid") || !inv.args["rid"].is_number_integer()) {
      return inv.respond(Result::error("invalid args `rid` for command `close`"));
    }
    int64_t rid = inv.args["rid"].get<int64_t>();
    if (!resources_.close(rid)) return inv.respond(Result::error("resource id " + std::to_string(rid) + " is invalid"));
    inv.respond(Result::success());
  });
}

// Registering a name that already exists replaces the earlier handler.
void Bridge::add_command(std::string name, CommandHandler handler) { commands_[std::move(name)] = std::move(handler); }

void Bridge::add_granted_command(std::string name, CommandHandler handler) {
  // Recording the name makes `call` check it against the access list, like a plugin command.
  granted_.insert(name);
  add_command(std::move(name), std::move(handler));
}

void Bridge::add_plugin_command(std::string_view plugin, std::string_view command, CommandHandler handler) {
  commands_["plugin:" + std::string(plugin) + "|" + std::string(command)] = std::move(handler);
}

std::string Bridge::reply_script(int64_t id, const Result& result) {
  return "window.__HALVANE_INTERNALS__&&window.__HALVANE_INTERNALS__.__reply(" + std::to_string(id) + "," +
         (result.ok ? "true" : "false") + "," + dump_for_page(result.value) + ")";
}

std::string Bridge::callback_script(int64_t callback_id, const Json& payload) {
  return "window.__HALVANE_INTERNALS__&&window.__HALVANE_INTERNALS__.__callback(" + std::to_string(callback_id) +
         "," + dump_for_page(payload) + ")";
}

void Bridge::call(std::string_view window, const std::string& cmd, Json args, bool trusted_origin,
                  std::function<void(Result)> respond) {
  const bool checked = cmd.rfind("plugin:", 0) == 0 || granted_.count(cmd);
  // An untrusted origin is refused for every command, checked or not. Names registered with plain
  // `add_command` skip the access list.
  if (!trusted_origin || (checked && !access_.allows(window, cmd))) return respond(Result::error(not_allowed_error(cmd)));
  auto it = commands_.find(cmd);
  if (it == commands_.end()) return respond(Result::error(unknown_command_error(cmd)));

  // The flag is shared by every copy of `respond`, and the first call wins. This way a handler
  // that responds and then throws still sends only one reply.
  auto once = std::make_shared<std::atomic<bool>>(false);
  Invocation inv;
  inv.window = std::string(window);
  // Null args from native callers are replaced by an empty object, so handlers can always use
  // `contains`.
  inv.args = args.is_null() ? Json::object() : std::move(args);
  inv.respond = [once, respond = std::move(respond)](Result r) {
    if (!once->exchange(true)) respond(std::move(r));
  };
  // The emitter captures `this`, so channels emit through this Bridge's `run_script_`.
  inv.emit = [this](int64_t id, const Json& payload) { run_script_(callback_script(id, payload)); };
  inv.resources = &resources_;
  try {
    it->second(inv);
  } catch (const std::exception& e) {
    inv.respond(Result::error(e.what()));
  }
}

void Bridge::handle_message(std::string_view window, std::string_view text, bool trusted_origin) {
  Json msg = Json::parse(text, nullptr, false);
  // Malformed messages, and messages without an integer id, are dropped without a reply because
  // there is no id to answer.
  if (msg.is_discarded() || !msg.is_object() || !msg.contains("id") || !msg["id"].is_number_integer()) return;
  int64_t id = msg["id"].get<int64_t>();
  if (!msg.contains("cmd") || !msg["cmd"].is_string()) {
    run_script_(reply_script(id, Result::error("invalid message: missing command name")));
    return;
  }
  // A missing args field defaults to an empty object. Args that are present but not an object are
  // answered with an error.
  Json args = msg.contains("args") ? msg["args"] : Json::object();
  if (!args.is_object()) {
    run_script_(reply_script(id, Result::error("invalid message: args must be an object")));
    return;
  }
  call(window, msg["cmd"].get<std::string>(), std::move(args), trusted_origin,
       [this, id](Result r) { run_script_(reply_script(id, r)); });
}

}  // namespace halvane
