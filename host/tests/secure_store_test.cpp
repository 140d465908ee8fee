/*
 * Exercises KeyFileSecureStore, which seals values into values.bin under a 32-byte storage.key in
 * a private directory, and MigratingSecureStore, which moves values from that file store into a
 * keyring store. Each test gets a fresh temporary directory from the fixture. The tests check file
 * modes and that neither names nor values appear in plain text. They also check that damage or a
 * lost key raises SecureStoreError with fixed messages, and that a value moves on its first read.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "temp_dir.h"
#include "core/secure_store.h"

namespace halvane {
namespace {

namespace fs = std::filesystem;
using test_support::TempDir;

// Reads the whole file as bytes; a missing file gives an empty string.
std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

void write_all(const fs::path& p, const std::string& bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// Masks to the permission bits so 0700 compares without the file-type bits.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

struct KeyFileFixture : ::testing::Test {
  TempDir tmp{"halvane-secure"};
  fs::path dir = tmp.path / "secure-storage";
  const std::string secret = "mls-client-record-0123456789";
};

TEST_F(KeyFileFixture, ValuesAreSealedPrivateAndSurviveANewInstance) {
  {
    KeyFileSecureStore store(dir);
    EXPECT_EQ(store.get("mls_x_key"), std::nullopt);
    EXPECT_FALSE(fs::exists(dir));  // reading creates nothing
    store.set("mls_x_key", secret);
    store.set("other", "2");
    store.remove("other");
    store.remove("never-set");
  }
  EXPECT_EQ(mode_of(dir), 0700u);
  EXPECT_EQ(mode_of(dir / "storage.key"), 0600u);
  EXPECT_EQ(mode_of(dir / "values.bin"), 0600u);
  EXPECT_EQ(fs::file_size(dir / "storage.key"), 32u);
  const std::string sealed = read_all(dir / "values.bin");
  // Both the secret and its name must be absent from the sealed bytes.
  EXPECT_EQ(sealed.find(secret), std::string::npos);
  EXPECT_EQ(sealed.find("mls_x_key"), std::string::npos);  // names are sealed too
  for (const auto& entry : fs::directory_iterator(dir)) {
    EXPECT_TRUE(entry.path().filename() == "storage.key" || entry.path().filename() == "values.bin") << entry.path();
  }

  // A new instance over the same directory must open what the earlier one sealed, and the removed
  // "other" stays gone.
  KeyFileSecureStore again(dir);
  EXPECT_EQ(again.get("mls_x_key"), secret);
  EXPECT_EQ(again.get("other"), std::nullopt);

  // A file that others may read is narrowed to the user on the next read.
  ASSERT_EQ(chmod((dir / "storage.key").c_str(), 0644), 0);
  EXPECT_EQ(again.get("mls_x_key"), secret);
  EXPECT_EQ(mode_of(dir / "storage.key"), 0600u);
}

TEST_F(KeyFileFixture, TamperingAndALostKeyAreErrorsNotEmptyValues) {
  KeyFileSecureStore store(dir);
  store.set("k", secret);
  const std::string sealed = read_all(dir / "values.bin");
  const std::string key = read_all(dir / "storage.key");

  auto expect_error = [&](const char* what, const std::string& text) {
    try {
      (void)store.get("k");
      ADD_FAILURE() << what << ": no error";
    } catch (const SecureStoreError& e) {
      EXPECT_EQ(std::string(e.what()), text) << what;
      // The error text must never carry the secret.
      EXPECT_EQ(std::string(e.what()).find(secret), std::string::npos);
    }
  };
  std::string flipped = sealed;
  // Flips the lowest bit of the middle byte; the store must report it, not return altered text.
  flipped[sealed.size() / 2] ^= 1;
  write_all(dir / "values.bin", flipped);
  expect_error("flipped byte", "secure storage: the stored values are damaged or were altered");
  write_all(dir / "values.bin", sealed.substr(0, 20));
  expect_error("truncated", "secure storage: the stored values are damaged or were altered");
  write_all(dir / "values.bin", sealed);
  // A wrong key of the right length gives the same "altered" message as damaged values, while a
  // 16-byte key is reported as a damaged key file.
  write_all(dir / "storage.key", std::string(32, 'k'));
  expect_error("other key", "secure storage: the stored values are damaged or were altered");
  write_all(dir / "storage.key", key.substr(0, 16));
  expect_error("short key", "secure storage: the key file is damaged");

  // Without its key the values stay unreadable: no fresh key is put under them.
  fs::remove(dir / "storage.key");
  expect_error("missing key", "secure storage: the key file is missing");
  // Writing without the key fails too, and the next line checks that no replacement key was
  // created.
  EXPECT_THROW(store.set("k", "new"), SecureStoreError);
  EXPECT_FALSE(fs::exists(dir / "storage.key"));

  // Putting back the original key bytes makes the value readable again through the same instance.
  write_all(dir / "storage.key", key);
  EXPECT_EQ(store.get("k"), secret);
}

// A store in memory standing in for the keyring.
struct MemoryStore final : SecureValueStore {
  // A reference to the caller's map, so the test can inspect the keyring after the store is moved
  // into MigratingSecureStore.
  std::map<std::string, std::string>& values;
  explicit MemoryStore(std::map<std::string, std::string>& v) : values(v) {}
  std::optional<std::string> get(const std::string& k) override {
    auto it = values.find(k);
    return it == values.end() ? std::nullopt : std::optional(it->second);
  }
  void set(const std::string& k, const std::string& v) override { values[k] = v; }
  void remove(const std::string& k) override { values.erase(k); }
  std::string kind() const override { return "memory"; }
};

TEST_F(KeyFileFixture, TheKeyringTakesOverValuesOfTheKeyFile) {
  // Each line uses its own short-lived instance, so the values are already on disk before the
  // migrating store opens.
  KeyFileSecureStore(dir).set("old", "from-file");
  KeyFileSecureStore(dir).set("gone", "x");
  std::map<std::string, std::string> keyring;
  // The keyring store comes first and the key-file store second.
  MigratingSecureStore store(std::make_unique<MemoryStore>(keyring), std::make_unique<KeyFileSecureStore>(dir));
  EXPECT_EQ(store.get("old"), "from-file");
  // After one read the value sits in the keyring and, per the next line, is gone from the file
  // store.
  EXPECT_EQ(keyring["old"], "from-file");
  EXPECT_EQ(KeyFileSecureStore(dir).get("old"), std::nullopt);
  // Removing a value that exists only in the file store must still make it unreadable through the
  // migrating store.
  store.remove("gone");
  EXPECT_EQ(store.get("gone"), std::nullopt);
  EXPECT_EQ(store.get("missing"), std::nullopt);
}

}  // namespace
}  // namespace halvane
