/*
 * Keeps named secret strings in one encrypted file and offers them to the page as three bridge
 * commands. KeyFileSecureStore reads a 32-byte random key from its own file, decrypts the values
 * file into a map, changes the map and seals it back, each call holding the store's mutex. Every
 * file write goes to a temporary file that is then renamed or linked into place, so a reader sees
 * the old or the new content whole. MigratingSecureStore moves a value from an older key-file
 * store into its primary store the first time that value is read. The commands check their
 * arguments on the calling thread and run the store work as jobs on a SerialWorker.
 */
#include "secure_store.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>

#include "serial_worker.h"

namespace halvane {

namespace {

// Key length for AES-256; the key file must be exactly this long, and a fresh key is drawn at this
// size.
constexpr size_t kKeySize = 32;
// GCM nonce length; a new random nonce is drawn on every seal because the same key is used for
// every save.
constexpr size_t kIvSize = 12;
constexpr size_t kTagSize = 16;
// Starts every sealed file and is also fed to GCM as authenticated data, so changing it makes
// existing files unreadable. Sealed layout: magic (4) | nonce (12) | ciphertext | tag (16).
constexpr std::string_view kMagic = "HSV1";
constexpr size_t kMaxKeyLength = 1024;
// 16 MiB limit on one value, checked by the set command before any job is queued.
constexpr size_t kMaxValueLength = 16u << 20;

// Every store error carries the "secure storage: " prefix; the messages name files but not values.
[[noreturn]] void fail(const std::string& text) { throw SecureStoreError("secure storage: " + text); }
[[noreturn]] void fail_errno(const std::string& what) { fail(what + ": " + std::strerror(errno)); }

// Closes the descriptor on every exit path, including the throws from fail.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Only the last component is made 0700; parents get default modes and their errors are ignored, so
// mkdir reports the real failure. EEXIST is accepted in case another process made the directory in
// between.
void ensure_dir(const std::filesystem::path& dir) {
  std::error_code ec;
  if (std::filesystem::is_directory(dir, ec)) return;
  std::filesystem::create_directories(dir.parent_path(), ec);
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) fail_errno("cannot create " + dir.string());
}

// The whole file, or nothing when it does not exist. Group or world access bits are taken away.
std::optional<std::string> read_private_file(const std::filesystem::path& path) {
  // O_NOFOLLOW makes open fail when the last path component is a symbolic link, so a link at the
  // key or values path is refused rather than followed.
  Fd f{::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC)};
  if (f.fd < 0) {
    // A missing file is the normal "nothing stored yet" case; every other open error throws.
    if (errno == ENOENT) return std::nullopt;
    fail_errno("cannot open " + path.filename().string());
  }
  struct stat st{};
  if (::fstat(f.fd, &st) != 0) fail_errno("cannot stat " + path.filename().string());
  if (!S_ISREG(st.st_mode)) fail(path.filename().string() + " is not a regular file");
  // Loose modes are tightened rather than refused: for example 0644 has bits inside 077, so the
  // file is set to 0600 and then read.
  if ((st.st_mode & 077) != 0 && ::fchmod(f.fd, 0600) != 0) fail_errno("cannot restrict " + path.filename().string());
  std::string out;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(f.fd, buf, sizeof buf);
    // EINTR is retried; short reads just loop until read returns 0.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail_errno("cannot read " + path.filename().string());
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// Syncs the directory so a rename or link survives a crash; failure to open the directory is
// ignored.
void sync_dir(const std::filesystem::path& dir) {
  Fd d{::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (d.fd >= 0) ::fsync(d.fd);
}

// Writes a 0600 temporary file beside `path` and moves it into place: renamed over the old file,
// or, with `exclusive`, linked only if `path` does not exist yet (answers false when it did).
bool write_private_file(const std::filesystem::path& path, std::string_view bytes, bool exclusive) {
  // mkstemp fills in the six X's inside tmp, so tmp then names the file it created.
  std::string tmp = path.string() + ".XXXXXX";
  Fd f{::mkstemp(tmp.data())};  // O_EXCL, mode 0600
  if (f.fd < 0) fail_errno("cannot create a file in " + path.parent_path().string());
  auto discard = [&] { ::unlink(tmp.c_str()); };
  // write may take fewer bytes than offered; done advances until every byte is written.
  for (size_t done = 0; done < bytes.size();) {
    ssize_t n = ::write(f.fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      discard();
      fail_errno("cannot write " + path.filename().string());
    }
    done += static_cast<size_t>(n);
  }
  // Data reaches disk before the file gets its final name, so that name never points at a partly
  // written file.
  if (::fsync(f.fd) != 0) {
    discard();
    fail_errno("cannot write " + path.filename().string());
  }
  bool placed = true;
  if (exclusive) {
    // link refuses with EEXIST instead of overwriting, which gives create-only-if-absent across
    // processes.
    if (::link(tmp.c_str(), path.c_str()) != 0) {
      if (errno != EEXIST) {
        discard();
        fail_errno("cannot create " + path.filename().string());
      }
      placed = false;
    }
    // After a successful link the final name keeps the file, so this only drops the temporary
    // name; after EEXIST it deletes the unused file.
    discard();
  } else if (::rename(tmp.c_str(), path.c_str()) != 0) {
    discard();
    fail_errno("cannot replace " + path.filename().string());
  }
  sync_dir(path.parent_path());
  return placed;
}

// The context can be null if allocation fails; seal and open_sealed check it before use.
struct CipherCtx {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  ~CipherCtx() { EVP_CIPHER_CTX_free(ctx); }
};

// Returns magic | nonce | ciphertext | tag. GCM ciphertext is as long as the plaintext, so a
// 10-byte plaintext gives 4 + 12 + 10 + 16 = 42 bytes.
std::string seal(const std::string& key, const std::string& plain) {
  std::string out(kMagic);
  unsigned char iv[kIvSize];
  if (RAND_bytes(iv, kIvSize) != 1) fail("no random bytes");
  out.append(reinterpret_cast<char*>(iv), kIvSize);
  CipherCtx c;
  int len = 0;
  std::string body(plain.size(), '\0');
  auto* k = reinterpret_cast<const unsigned char*>(key.data());
  // The update with a null output adds the magic as authenticated data and must come before the
  // plaintext; the final call writes no bytes in GCM.
  if (!c.ctx || EVP_EncryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, k, iv) != 1 ||
      EVP_EncryptUpdate(c.ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(kMagic.data()),
                        static_cast<int>(kMagic.size())) != 1 ||
      EVP_EncryptUpdate(c.ctx, reinterpret_cast<unsigned char*>(body.data()), &len,
                        reinterpret_cast<const unsigned char*>(plain.data()), static_cast<int>(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(c.ctx, nullptr, &len) != 1) {
    fail("encryption failed");
  }
  unsigned char tag[kTagSize];
  if (EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_GET_TAG, kTagSize, tag) != 1) fail("encryption failed");
  out += body;
  out.append(reinterpret_cast<char*>(tag), kTagSize);
  return out;
}

// Any mismatch (wrong key, truncated file, altered byte, wrong magic) throws the same message,
// without saying which.
std::string open_sealed(const std::string& key, const std::string& sealed) {
  constexpr const char* kDamaged = "the stored values are damaged or were altered";
  // 32 bytes is the smallest valid file, holding an empty plaintext.
  if (sealed.size() < kMagic.size() + kIvSize + kTagSize || sealed.compare(0, kMagic.size(), kMagic) != 0) {
    fail(kDamaged);
  }
  auto* iv = reinterpret_cast<const unsigned char*>(sealed.data() + kMagic.size());
  // For a 42-byte file: 42 - 4 - 12 - 16 = 10 bytes of ciphertext.
  const size_t body_size = sealed.size() - kMagic.size() - kIvSize - kTagSize;
  auto* body = reinterpret_cast<const unsigned char*>(sealed.data() + kMagic.size() + kIvSize);
  std::string tag = sealed.substr(sealed.size() - kTagSize);
  std::string plain(body_size, '\0');
  CipherCtx c;
  int len = 0;
  auto* k = reinterpret_cast<const unsigned char*>(key.data());
  // GCM checks the tag in DecryptFinal, so the tag must be set first; plain holds unchecked bytes
  // until then and is returned only when every step succeeded.
  if (!c.ctx || EVP_DecryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, k, iv) != 1 ||
      EVP_DecryptUpdate(c.ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(kMagic.data()),
                        static_cast<int>(kMagic.size())) != 1 ||
      EVP_DecryptUpdate(c.ctx, reinterpret_cast<unsigned char*>(plain.data()), &len, body,
                        static_cast<int>(body_size)) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()) != 1 ||
      EVP_DecryptFinal_ex(c.ctx, nullptr, &len) != 1) {
    fail(kDamaged);
  }
  return plain;
}

}  // namespace

// Checks only that the values file exists, not that it decrypts; an error from exists counts as
// false.
bool KeyFileSecureStore::has_values() const {
  std::error_code ec;
  return std::filesystem::exists(values_path(), ec);
}

// Returns the stored key; a new one is made only when create is true and there is no values file.
std::string KeyFileSecureStore::key(bool create) {
  if (auto existing = read_private_file(key_path())) {
    // A key of any other length throws instead of being used.
    if (existing->size() != kKeySize) fail("the key file is damaged");
    return *existing;
  }
  // Without its key the values file can never be opened again: never replace the key under it.
  if (!create || has_values()) fail("the key file is missing");
  ensure_dir(dir_);
  std::string fresh(kKeySize, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(fresh.data()), kKeySize) != 1) fail("no random bytes");
  // Exclusive creation makes two racing processes end up with one key: the loser re-reads the
  // winner's file.
  if (write_private_file(key_path(), fresh, true)) return fresh;
  return key(false);  // another process created it first
}

// No values file gives an empty map, but a file that fails to decrypt or parse throws; set
// therefore never replaces unreadable data with a fresh map.
std::map<std::string, std::string> KeyFileSecureStore::load(const std::string& key) {
  auto sealed = read_private_file(values_path());
  if (!sealed) return {};
  // With exceptions turned off, bad JSON comes back as a discarded value instead of throwing.
  Json parsed = Json::parse(open_sealed(key, *sealed), nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) fail("the stored values are damaged");
  std::map<std::string, std::string> values;
  for (auto& [k, v] : parsed.items()) {
    if (!v.is_string()) fail("the stored values are damaged");
    values.emplace(k, v.get<std::string>());
  }
  return values;
}

// The whole map is rewritten under a new nonce on every save.
void KeyFileSecureStore::save(const std::string& key, const std::map<std::string, std::string>& values) {
  write_private_file(values_path(), seal(key, Json(values).dump()), false);
}

std::optional<std::string> KeyFileSecureStore::get(const std::string& name) {
  std::lock_guard lock(mutex_);
  // Checked before key(false), so an empty store answers "not found" instead of throwing about a
  // missing key file.
  if (!has_values()) return std::nullopt;
  auto values = load(key(false));
  auto it = values.find(name);
  if (it == values.end()) return std::nullopt;
  return it->second;
}

void KeyFileSecureStore::set(const std::string& name, const std::string& value) {
  std::lock_guard lock(mutex_);
  // set is the only path that passes create = true, so only set can make the key.
  const std::string k = key(true);
  auto values = load(k);
  values[name] = value;
  save(k, values);
}

void KeyFileSecureStore::remove(const std::string& name) {
  std::lock_guard lock(mutex_);
  if (!has_values()) return;
  const std::string k = key(false);
  auto values = load(k);
  // The file is rewritten only when a name was actually erased.
  if (values.erase(name)) save(k, values);
}

// Primary first; the older store is read only when it has a values file. A found value is written
// to the primary before it is removed from the older store, so a failure in between leaves it in
// both rather than in neither.
std::optional<std::string> MigratingSecureStore::get(const std::string& key) {
  if (auto value = primary_->get(key)) return value;
  if (!previous_ || !previous_->has_values()) return std::nullopt;
  auto value = previous_->get(key);
  if (value) {
    primary_->set(key, *value);
    previous_->remove(key);
  }
  return value;
}

// Removing from both stores keeps a deleted name from coming back through the migration in get.
void MigratingSecureStore::remove(const std::string& key) {
  primary_->remove(key);
  if (previous_ && previous_->has_values()) previous_->remove(key);
}

// Opens the store on first use and reuses it afterwards; in this file it is called only from the
// jobs posted to the worker.
SecureValueStore& SecureStorageService::store() {
  if (!store_) store_ = open_store_();
  return *store_;
}

void register_secure_storage_commands(Bridge& bridge, std::shared_ptr<SecureStorageService> service,
                                      std::shared_ptr<SerialWorker> worker) {
  enum class Op { Get, Set, Delete };
  auto add = [&](const char* cmd, Op op) {
    // The command name is copied into the handler for its error messages.
    bridge.add_granted_command(cmd, [service, worker, op, cmd = std::string(cmd)](Invocation& inv) {
      const Json& args = inv.args;
      // Arguments are checked before queueing, so bad input is answered at once without a job.
      if (!args.contains("key") || !args["key"].is_string()) {
        return inv.respond(Result::error("invalid args `key` for command `" + cmd + "`: missing or not a string"));
      }
      std::string key = args["key"].get<std::string>();
      // Keys must be 1 to 1024 bytes long.
      if (key.empty() || key.size() > kMaxKeyLength) {
        return inv.respond(Result::error("invalid args `key` for command `" + cmd + "`: empty or too long"));
      }
      std::string value;
      if (op == Op::Set) {
        if (!args.contains("value") || !args["value"].is_string()) {
          return inv.respond(Result::error("invalid args `value` for command `" + cmd + "`: missing or not a string"));
        }
        value = args["value"].get<std::string>();
        if (value.size() > kMaxValueLength) return inv.respond(Result::error("secure storage: the value is too large"));
      }
      // key and value are moved into the job and respond is copied, so the job can answer after
      // this handler has returned.
      const bool posted = worker->post([service, op, key = std::move(key), value = std::move(value),
                                        respond = inv.respond]() {
        try {
          SecureValueStore& store = service->store();
          switch (op) {
            case Op::Get: {
              auto found = store.get(key);
              return respond(Result::success(found ? Json(*found) : Json(nullptr)));
            }
            case Op::Set:
              store.set(key, value);
              return respond(Result::success());
            case Op::Delete:
              store.remove(key);
              return respond(Result::success());
          }
        } catch (const std::exception& e) {
          respond(Result::error(e.what()));
        }
      });
      // post fails once the worker is stopping; the job is dropped and the page gets the
      // shutting-down error.
      if (!posted) inv.respond(Result::error(kShuttingDown));
    });
  };
  add("secure_storage_get", Op::Get);
  add("secure_storage_set", Op::Set);
  add("secure_storage_delete", Op::Delete);
}

}  // namespace halvane
