// Secure values in the Secret Service keyring (libsecret), found over the session bus.
#include <gio/gio.h>
#include <libsecret/secret.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "../shell.h"

namespace halvane::shell {

namespace {

// Ping timeout passed to g_dbus_connection_call_sync; it bounds how long opening the store can
// block start-up when nothing answers.
constexpr int kProbeTimeoutMs = 1500;
constexpr const char* kSecretsBusName = "org.freedesktop.secrets";

const SecretSchema* schema() {
  // Entries are matched by the pair (profile, key); the entry with a null name ends the attribute
  // list libsecret reads.
  static const SecretSchema s = {"app.halvane.desktop.SecureValue",
                                 SECRET_SCHEMA_NONE,
                                 {{"profile", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                  {"key", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                  {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}}};
  return &s;
}

// The session bus address from the environment only: no autolaunch of a bus.
std::string session_bus_address() {
  // A set but empty variable counts as unset.
  if (const char* a = std::getenv("DBUS_SESSION_BUS_ADDRESS"); a && *a) return a;
  if (const char* run = std::getenv("XDG_RUNTIME_DIR"); run && *run) {
    std::string path = std::string(run) + "/bus";
    // The conventional per-user bus socket: with XDG_RUNTIME_DIR=/run/user/1000 this tries
    // unix:path=/run/user/1000/bus, but only if that file exists.
    if (g_file_test(path.c_str(), G_FILE_TEST_EXISTS)) return "unix:path=" + path;
  }
  return {};
}

// Whether a Secret Service answers a ping within the timeout (starting it if the bus can).
bool secret_service_answers() {
  std::string address = session_bus_address();
  // With no address there is no bus to ask, so the keyring is treated as absent.
  if (address.empty()) return false;
  GError* error = nullptr;
  // MESSAGE_BUS_CONNECTION makes this a bus client that can address well-known names; the
  // connection is private to this probe and released below.
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (!bus) {
    g_clear_error(&error);
    return false;
  }
  GVariant* reply = g_dbus_connection_call_sync(bus, kSecretsBusName, "/org/freedesktop/secrets",
                                                "org.freedesktop.DBus.Peer", "Ping", nullptr, nullptr,
                                                G_DBUS_CALL_FLAGS_NONE, kProbeTimeoutMs, nullptr, &error);
  // Any reply counts, whatever its content; an error or a timeout leaves reply null.
  const bool ok = reply != nullptr;
  if (reply) g_variant_unref(reply);
  g_clear_error(&error);
  g_object_unref(bus);
  return ok;
}

// Takes ownership of `error`, frees it and throws, so callers may pass a null error and still get
// a message.
[[noreturn]] void fail(GError* error) {
  std::string text = std::string("secure storage: keyring: ") + (error ? error->message : "unknown error");
  g_clear_error(&error);
  throw SecureStoreError(text);
}

class KeyringSecureStore final : public SecureValueStore {
 public:
  explicit KeyringSecureStore(std::string profile) : profile_(std::move(profile)) {}

  std::optional<std::string> get(const std::string& key) override {
    GError* error = nullptr;
    // The lookup returns null without setting an error when no entry matches, which get reports as
    // nullopt.
    gchar* value = secret_password_lookup_sync(schema(), nullptr, &error, "profile", profile_.c_str(), "key",
                                               key.c_str(), nullptr);
    if (error) fail(error);
    if (!value) return std::nullopt;
    // Copies before freeing, because the libsecret buffer must be released with
    // secret_password_free.
    std::string out(value);
    secret_password_free(value);
    return out;
  }

  void set(const std::string& key, const std::string& value) override {
    GError* error = nullptr;
    // The label only names the entry for people browsing the keyring; entries are found by the
    // schema attributes.
    std::string label = "Halvane: " + key;
    // Stores into the default collection; only an error set by libsecret is turned into an
    // exception.
    secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value.c_str(), nullptr, &error,
                               "profile", profile_.c_str(), "key", key.c_str(), nullptr);
    if (error) fail(error);
  }

  void remove(const std::string& key) override {
    GError* error = nullptr;
    // The boolean result is not checked: only a GError makes remove throw.
    secret_password_clear_sync(schema(), nullptr, &error, "profile", profile_.c_str(), "key", key.c_str(), nullptr);
    if (error) fail(error);
  }

  std::string kind() const override { return "keyring"; }

 private:
  std::string profile_;  // entries of different profiles stay apart
};

}  // namespace

std::unique_ptr<SecureValueStore> open_secure_value_store(const std::filesystem::path& profile_dir) {
  // The key file store is built in both cases: alone it is the result, with a keyring it goes to
  // MigratingSecureStore next to the keyring store.
  auto file_store = std::make_unique<KeyFileSecureStore>(profile_dir / "secure-storage");
  const char* forced = std::getenv("HALVANE_SECURE_STORAGE");
  // Only the exact value "file" forces the key file store; when it is set, the bus probe is
  // skipped entirely.
  if (!(forced && std::string(forced) == "file") && secret_service_answers()) {
    std::fprintf(stderr, "halvane: secure storage in the Secret Service keyring\n");
    std::error_code ec;
    // The canonical path is the keyring's profile attribute, so two spellings of one directory
    // share entries; if canonicalising fails, the path as given is used.
    auto canonical = std::filesystem::weakly_canonical(profile_dir, ec);
    return std::make_unique<MigratingSecureStore>(
        std::make_unique<KeyringSecureStore>((ec ? profile_dir : canonical).string()), std::move(file_store));
  }
  // Prints the directory holding the values file, not the file itself.
  std::fprintf(stderr, "halvane: secure storage in %s (no keyring)\n", file_store->values_path().parent_path().c_str());
  return file_store;
}

}  // namespace halvane::shell
