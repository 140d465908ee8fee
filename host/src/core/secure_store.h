// Secure value storage of the host: small secrets of the client (keys, device records, sessions)
// kept by the OS keyring, or encrypted at rest under a key file readable only by the user.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>

#include "bridge.h"

namespace halvane {

class SerialWorker;

// Failures of a store; the text reaches the page as the command's error and never holds a value.
struct SecureStoreError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class SecureValueStore {
 public:
  virtual ~SecureValueStore() = default;
  virtual std::optional<std::string> get(const std::string& key) = 0;
  virtual void set(const std::string& key, const std::string& value) = 0;
  virtual void remove(const std::string& key) = 0;
  virtual std::string kind() const = 0;
};

// All values in one AES-256-GCM sealed file ("values.bin") under a random 256-bit key
// ("storage.key"); both files mode 0600, the directory 0700, every write atomic.
class KeyFileSecureStore final : public SecureValueStore {
 public:
  explicit KeyFileSecureStore(std::filesystem::path dir) : dir_(std::move(dir)) {}
  std::optional<std::string> get(const std::string& key) override;
  void set(const std::string& key, const std::string& value) override;
  void remove(const std::string& key) override;
  std::string kind() const override { return "key file"; }

  // Whether any value was ever stored here.
  bool has_values() const;
  std::filesystem::path key_path() const { return dir_ / "storage.key"; }
  std::filesystem::path values_path() const { return dir_ / "values.bin"; }

 private:
  std::string key(bool create);
  std::map<std::string, std::string> load(const std::string& key);
  void save(const std::string& key, const std::map<std::string, std::string>& values);

  std::mutex mutex_;
  std::filesystem::path dir_;
};

// A primary store that takes over the values an older store still holds, as they are read.
class MigratingSecureStore final : public SecureValueStore {
 public:
  MigratingSecureStore(std::unique_ptr<SecureValueStore> primary, std::unique_ptr<KeyFileSecureStore> previous)
      : primary_(std::move(primary)), previous_(std::move(previous)) {}
  std::optional<std::string> get(const std::string& key) override;
  void set(const std::string& key, const std::string& value) override { primary_->set(key, value); }
  void remove(const std::string& key) override;
  std::string kind() const override { return primary_->kind(); }

 private:
  std::unique_ptr<SecureValueStore> primary_;
  std::unique_ptr<KeyFileSecureStore> previous_;
};

// secure_storage_get {key} → text or null; secure_storage_set {key, value} → null;
// secure_storage_delete {key} → null. The store is chosen by `open_store` on the worker, once, on
// the first job (post a warm-up job at start-up to probe early).
class SecureStorageService {
 public:
  explicit SecureStorageService(std::function<std::unique_ptr<SecureValueStore>()> open_store)
      : open_store_(std::move(open_store)) {}
  SecureValueStore& store();

 private:
  std::function<std::unique_ptr<SecureValueStore>()> open_store_;
  std::unique_ptr<SecureValueStore> store_;
};

void register_secure_storage_commands(Bridge& bridge, std::shared_ptr<SecureStorageService> service,
                                      std::shared_ptr<SerialWorker> worker);

}  // namespace halvane
