/*
 * Tests the per-name SQLite databases the host keeps in one store directory, and the bridge
 * commands that reach them. Name checking is tested as a pure function. The fixture gives each
 * test a fresh temporary directory and a name that passes that check. Two tests drive
 * CryptoDatabases directly, covering JSON parameter binding, row shape, persistence into a new
 * instance, file modes, and error text. The last test registers the commands on a Bridge with a
 * shared SerialWorker and calls them as a window would, blocking on a promise for each reply.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <future>
#include <string>
#include <thread>

#include "temp_dir.h"
#include "core/crypto_db.h"
#include "core/secure_store.h"
#include "core/serial_worker.h"

namespace halvane {
namespace {

namespace fs = std::filesystem;
using test_support::TempDir;

// The cases show what a name needs: the exact prefix, the ".db" suffix, and a non-empty middle of
// letters, digits and underscores. Dots, dashes, slashes, path parts, other suffixes, absolute
// paths, a trailing newline and non-ASCII bytes all fail.
TEST(CryptoDbName, OnlyTheClientsNamesPass) {
  for (const char* good : {"halvane_crypto_a_b_c.db", "halvane_crypto_0f8e2a1c_3b4d_4e5f_8a9b_0c1d2e3f4a5b.db",
                           "halvane_crypto_X.db"}) {
    EXPECT_TRUE(is_valid_crypto_db_name(good)) << good;
  }
  for (const char* bad : {"", "halvane_crypto_.db", "halvane_crypto_a.db/..", "halvane_crypto_../x.db",
                          "halvane_crypto_a/b.db", "halvane_crypto_a.b.db", "halvane_crypto_a-b.db", "other_a.db",
                          "halvane_crypto_a.sqlite", "/tmp/halvane_crypto_a.db", "halvane_crypto_a.db\n",
                          "halvane_crypto_\xc3\xa9.db"}) {
    EXPECT_FALSE(is_valid_crypto_db_name(bad)) << bad;
  }
  // A middle of 300 letters passes the character rule yet must fail, so the check also bounds the
  // length.
  EXPECT_FALSE(is_valid_crypto_db_name("halvane_crypto_" + std::string(300, 'a') + ".db"));
  // The explicit length of 21 keeps the embedded NUL inside the string. Built from a plain const
  // char*, the string would stop at "halvane_crypto_a" and fail only for lacking ".db", which
  // would test nothing.
  EXPECT_FALSE(is_valid_crypto_db_name(std::string("halvane_crypto_a\0b.db", 21)));
}

// The store directory is only a path here; opening a database must create it, and the persistence
// test later expects it with mode 0700.
struct CryptoDbFixture : ::testing::Test {
  TempDir tmp{"halvane-crypto-db"};
  fs::path dir = tmp.path / "store";
  const std::string name = "halvane_crypto_user_1.db";
};

TEST_F(CryptoDbFixture, ValuesRoundTripAndPersistAcrossReopen) {
  {
    // The inner scope destroys this instance before the second one opens the same file, so the
    // later reads prove the values reached disk.
    CryptoDatabases dbs(dir);
    ASSERT_TRUE(dbs.open(name).ok);
    EXPECT_TRUE(dbs.open(name).ok);  // opening again keeps the open database
    // Scripts with several statements go through execute_batch; execute refuses them, as the error
    // test shows.
    ASSERT_TRUE(dbs.execute_batch(name, "PRAGMA journal_mode = WAL; CREATE TABLE IF NOT EXISTS t (a, b, c, d, e);").ok);
    // Parameters cover every accepted kind: null, an integer too large for a double to hold
    // exactly (so it must be bound as a 64-bit integer), a double, UTF-8 text, and a blob given as
    // base64 under the "$blob" key.
    Json params = Json::array({nullptr, 9007199254740993LL, 1.5, "h\xc3\xa9llo", Json{{"$blob", "AAEC/w=="}}});
    Result ins = dbs.execute(name, "INSERT INTO t (a, b, c, d, e) VALUES (?, ?, ?, ?, ?)", params);
    ASSERT_TRUE(ins.ok) << ins.value;
    // The first row of a fresh table gets rowid 1 and reports one change.
    EXPECT_EQ(ins.value, (Json{{"lastInsertRowId", 1}, {"changes", 1}}));
    ASSERT_TRUE(dbs.execute(name, "INSERT INTO t (a, d) VALUES (?, ?)", Json::array({true, "x"})).ok);
    // The same statement again comes from the cache with fresh bindings.
    ASSERT_TRUE(dbs.execute(name, "INSERT INTO t (a, d) VALUES (?, ?)", Json::array({false})).ok);
    // Null params are accepted as no parameters, and each row comes back as an object keyed by
    // column name. The WAL mode set by the batch is still in effect.
    EXPECT_EQ(dbs.query(name, "PRAGMA journal_mode", nullptr).value, Json::array({Json{{"journal_mode", "wal"}}}));
  }
  // After the instance is gone, either layout is accepted: the WAL file may remain, or its
  // contents may already be in the main file.
  EXPECT_TRUE(fs::exists(dir / (name + "-wal")) || fs::exists(dir / name));
  CryptoDatabases dbs(dir);
  ASSERT_TRUE(dbs.open(name).ok);
  Result rows = dbs.query(name, "SELECT a, b, c, d, e FROM t ORDER BY rowid", Json::array());
  ASSERT_TRUE(rows.ok) << rows.value;
  // Each value returns as it went in, the blob in the same "$blob" base64 form.
  EXPECT_EQ(rows.value[0], (Json{{"a", nullptr}, {"b", 9007199254740993LL}, {"c", 1.5}, {"d", "h\xc3\xa9llo"},
                                 {"e", Json{{"$blob", "AAEC/w=="}}}}));
  // SQLite has no boolean type, so true is read back as 1.
  EXPECT_EQ(rows.value[1]["a"], 1);
  // The third insert bound only false to a, so d is NULL: the "x" bound by the same cached
  // statement on the previous call did not carry over. Fewer values than placeholders is accepted;
  // more is refused below.
  EXPECT_EQ(rows.value[2], (Json{{"a", 0}, {"b", nullptr}, {"c", nullptr}, {"d", nullptr}, {"e", nullptr}}));
  // A query with no matching row yields an empty array, not null.
  EXPECT_EQ(dbs.query(name, "SELECT * FROM t WHERE d = ?", Json::array({"none"})).value, Json::array());

  // Owner-only access is expected: 0600 for the database file and 0700 for the directory that
  // holds it.
  struct stat st {};
  ASSERT_EQ(stat((dir / name).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// Where SQLite rejects a statement, its own message is returned unchanged. The wrapper adds its
// own messages for bad names, unopened databases and malformed parameters.
TEST_F(CryptoDbFixture, ErrorsCarrySqlitesMessage) {
  CryptoDatabases dbs(dir);
  // A name that fails the check is refused before anything is created, so no file appears one
  // level above the store.
  EXPECT_EQ(dbs.open("../escape.db").value, "invalid database name");
  EXPECT_FALSE(fs::exists(tmp.path / "escape.db"));
  EXPECT_EQ(dbs.query(name, "SELECT 1", nullptr).value, "database " + name + " is not open");
  ASSERT_TRUE(dbs.open(name).ok);
  ASSERT_TRUE(dbs.execute_batch(name, "CREATE TABLE t (k TEXT PRIMARY KEY NOT NULL)").ok);

  // A null error means the case checks only that the call fails, not its text.
  struct Case {
    const char* sql;
    Json params;
    const char* error;
  } cases[] = {
      {"SELECT * FROM missing", nullptr, "no such table: missing"},
      {"INSERT INTO t VALUES (?)", Json::array({nullptr}), "NOT NULL constraint failed: t.k"},
      {"INSERT INTO t VALUES (?)", Json::array({"a", "b"}), "too many parameters: the statement takes 1, got 2"},
      {"INSERT INTO t VALUES (?)", Json::array({Json::array({1})}), "parameter 1: unsupported value [1]"},
      {"INSERT INTO t VALUES (?)", Json::array({Json{{"$blob", "***"}}}), "parameter 1: invalid base64 in $blob"},
      {"INSERT INTO t VALUES (?)", Json::object(), "params must be an array"},
      {"SELECT 1; DROP TABLE t", nullptr, "one statement per call; scripts go through crypto_db_execute_batch"},
      {"  ", nullptr, "empty statement"},
      // No file outside the database itself: attaching and VACUUM INTO are refused.
      {"ATTACH DATABASE ? AS other", Json::array({(tmp.path / "other.db").string()}), "too many attached databases - max 0"},
      {"VACUUM INTO ?", Json::array({(tmp.path / "copy.db").string()}), nullptr},
  };
  // Every case runs against the same open database, so each failure must leave it usable for the
  // next.
  for (const auto& c : cases) {
    Result r = dbs.execute(name, c.sql, c.params);
    EXPECT_FALSE(r.ok) << c.sql;
    if (c.error) EXPECT_EQ(r.value, c.error) << c.sql;
  }
  // Neither the attach nor the VACUUM INTO created a file outside the store.
  EXPECT_FALSE(fs::exists(tmp.path / "other.db"));
  EXPECT_FALSE(fs::exists(tmp.path / "copy.db"));
  // The batch stops at the first failing statement and returns its message. The insert of 'a'
  // before it stays, since the count below is 2: 'a' from the batch plus 'b'.
  Result batch = dbs.execute_batch(name, "INSERT INTO t VALUES ('a'); INSERT INTO nowhere VALUES (1)");
  EXPECT_EQ(batch.value, "no such table: nowhere");
  // A failed statement leaves the database usable.
  EXPECT_TRUE(dbs.execute(name, "INSERT INTO t VALUES (?)", Json::array({"b"})).ok);
  EXPECT_EQ(dbs.query(name, "SELECT count(*) AS n FROM t", nullptr).value[0]["n"], 2);
  // Once closed, the name behaves like one that was never opened.
  EXPECT_TRUE(dbs.close(name).ok);
  EXPECT_FALSE(dbs.query(name, "SELECT 1", nullptr).ok);
}

// The commands as the page reaches them: granted to the main window only, answered from the worker.
TEST_F(CryptoDbFixture, CommandsRunOnTheWorkerForTheMainWindowOnly) {
  // The desktop capability grants these commands to the "main" window; calls from "settings" are
  // refused below.
  AccessList access({desktop_capability()});
  Bridge bridge(access, [](const std::string&) {});
  // Both command sets share this one worker object.
  auto worker = std::make_shared<SerialWorker>();
  register_crypto_db_commands(bridge, std::make_shared<CryptoDatabases>(dir), worker);
  // The secure store factory builds a key-file store in the same store directory.
  register_secure_storage_commands(
      bridge, std::make_shared<SecureStorageService>([this] { return std::make_unique<KeyFileSecureStore>(dir); }),
      worker);
  // Blocks until the reply callback runs, and records the thread the callback ran on, so the test
  // can tell where the command was answered.
  auto call = [&](const std::string& window, const std::string& cmd, Json args) {
    std::promise<std::pair<Result, std::thread::id>> reply;
    bridge.call(window, cmd, std::move(args), true,
                [&](Result r) { reply.set_value({std::move(r), std::this_thread::get_id()}); });
    return reply.get_future().get();
  };

  auto [opened, on] = call("main", "crypto_db_open", {{"name", name}});
  EXPECT_EQ(opened.value, true);
  // The reply arrived on a thread other than the test's, so the command ran on the worker.
  EXPECT_NE(on, std::this_thread::get_id());
  EXPECT_EQ(call("main", "crypto_db_query", {{"name", name}, {"sql", "SELECT 1 AS one"}}).first.value,
            Json::array({Json{{"one", 1}}}));
  EXPECT_EQ(call("main", "secure_storage_set", {{"key", "k"}, {"value", "v"}}).first.value, nullptr);
  EXPECT_EQ(call("main", "secure_storage_get", {{"key", "k"}}).first.value, "v");
  // Argument errors name both the missing argument and the command.
  EXPECT_EQ(call("main", "crypto_db_query", {{"name", name}}).first.value,
            "invalid args `sql` for command `crypto_db_query`: missing or not a string");
  EXPECT_EQ(call("main", "secure_storage_set", {{"key", "k"}}).first.value,
            "invalid args `value` for command `secure_storage_set`: missing or not a string");
  EXPECT_EQ(call("settings", "crypto_db_open", {{"name", name}}).first.value,
            "crypto_db_open not allowed by the access list");
  EXPECT_EQ(call("settings", "secure_storage_get", {{"key", "k"}}).first.value,
            "secure_storage_get not allowed by the access list");
  // After stop, calls are answered with an error instead of being queued. Without that reply, the
  // get() in call would block forever.
  worker->stop();
  EXPECT_EQ(call("main", "crypto_db_open", {{"name", name}}).first.value, "the host is shutting down");
}

}  // namespace
}  // namespace halvane
