// The engine's JSON operations: records, field order, error texts, state export/import.
#include <gtest/gtest.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "engine/base64.h"
#include "engine/engine.h"
#include "messages/grease.h"
#include "messages/mls_message.h"

namespace mls::engine {
namespace {

using json = nlohmann::json;

// Parses the reply only on success. On failure the expectation records it and a null json is
// returned, so the test can continue.
json ok(const Outcome& o) {
  EXPECT_TRUE(o.ok) << o.text;
  return o.ok ? json::parse(o.text) : json();
}

// Returns the error text for exact or prefix comparison.
std::string error(const Outcome& o) {
  EXPECT_FALSE(o.ok) << o.text;
  return o.text;
}

// Each test gets a fresh Engine; client and group names only mean something within it.
class EngineTest : public ::testing::Test {
 protected:
  Engine engine;

  // The identity is userId plus ":d1", which is what memberIdentities and senderIdentity report
  // later.
  json identity(const std::string& client, const std::string& user) {
    return ok(engine.call("create_identity_record",
                          json{{"clientId", client}, {"userId", user}, {"deviceId", "d1"}, {"identity", user + ":d1"}}
                              .dump()));
  }
  std::string key_package(const std::string& client) {
    // The key package comes back as a base64 string, ready for create_group or add_members.
    return ok(engine.call("create_key_package", json{{"clientId", client}}.dump()))["keyPackage"];
  }
  json create_group(const std::string& client, const std::string& group, const std::vector<std::string>& kps) {
    return ok(engine.call("create_group",
                          json{{"clientId", client}, {"groupId", group}, {"memberKeyPackages", kps}}.dump()));
  }
  // Passes both the Welcome and the ratchet tree sent beside it.
  json join(const std::string& client, const json& welcome) {
    return ok(engine.call("join_from_welcome", json{{"clientId", client},
                                                     {"welcome", welcome["welcome"]},
                                                     {"ratchetTree", welcome["ratchetTree"]}}
                                                    .dump()));
  }
  std::string send(const std::string& client, const std::string& group, const std::string& text) {
    return ok(engine.call("create_application_message",
                          json{{"clientId", client}, {"groupId", group}, {"plaintext", text}}.dump()))["message"];
  }
  Outcome receive(const std::string& client, const std::string& group, const std::string& message) {
    return engine.call("process_incoming_message",
                       json{{"clientId", client}, {"groupId", group}, {"message", message}}.dump());
  }
  // Fixed label, context and length, so results from two members can be compared directly.
  std::string secret(const std::string& client, const std::string& group) {
    return ok(engine.call("export_group_secret", json{{"clientId", client},
                                                       {"groupId", group},
                                                       {"label", "voice"},
                                                       {"context", "call-1"},
                                                       {"length", 32}}
                                                      .dump()))["secret"];
  }

  // Alice creates group g with Bob, who joins from the Welcome.
  void alice_and_bob() {
    identity("alice", "ua");
    identity("bob", "ub");
    json created = create_group("alice", "g", {key_package("bob")});
    // Creating a group with another member already commits the add, so the group is at epoch 1.
    EXPECT_EQ(created["group"]["epoch"], 1);
    json joined = join("bob", created["welcome"]);
    EXPECT_EQ(joined["memberIdentities"], json({"ua:d1", "ub:d1"}));
  }
};

TEST_F(EngineTest, RecordsHaveTheirFieldsInOrder) {
  // The reply drops the unknown "extra" field and replaces the empty ciphersuite and zero key
  // length with defaults; comparing the whole text also checks field order.
  Outcome o = engine.call("create_identity_record",
                          R"({"clientId":"c","userId":"u","deviceId":"d","identity":"u:d","extra":1,
                              "ciphersuite":"","signatureKeyLength":0})");
  EXPECT_EQ(o.text,
            R"({"clientId":"c","userId":"u","deviceId":"d","identity":"u:d",)"
            R"("ciphersuite":"MLS_128_DHKEMX25519_AES128GCM_SHA256_Ed25519","signatureKeyLength":32})");
  json kp = ok(engine.call("create_key_package", R"({"clientId":"c","lifetimeSeconds":60})"));
  EXPECT_EQ(kp["credentialIdentity"], "u:d");
  // A lifetime was requested, yet expiresAt stays null.
  EXPECT_TRUE(kp["expiresAt"].is_null());
  json info = ok(Engine::mls_build_info());
  EXPECT_EQ(info["version"], "0.1.0");
  // Build info has exactly four fields.
  EXPECT_EQ(info.size(), 4u);
  // Field order survives (parsed back in insertion order).
  EXPECT_EQ(nlohmann::ordered_json::parse(engine.call("create_key_package", R"({"clientId":"c"})").text).begin().key(),
            "clientId");
}

TEST_F(EngineTest, EmptyGroupIsAtEpochZeroWithoutWelcome) {
  identity("alice", "ua");
  // With no members nothing is committed, so the epoch stays 0 and there is no Welcome.
  json created = create_group("alice", "solo", {});
  EXPECT_EQ(created["group"]["epoch"], 0);
  EXPECT_TRUE(created["welcome"].is_null());
  EXPECT_EQ(created["group"]["memberIdentities"], json({"ua:d1"}));
}

TEST_F(EngineTest, ConversationAddMembersAndSharedSecret) {
  alice_and_bob();
  json got = ok(receive("bob", "g", send("alice", "g", "hi bob")));
  EXPECT_EQ(got["plaintext"], "hi bob");
  EXPECT_EQ(got["senderIdentity"], "ua:d1");
  EXPECT_EQ(got["contentType"], "application");
  EXPECT_EQ(ok(receive("alice", "g", send("bob", "g", "hi alice")))["plaintext"], "hi alice");
  // The same exporter input gives the same secret on both members only if they share the epoch's
  // secrets.
  EXPECT_EQ(secret("alice", "g"), secret("bob", "g"));

  identity("carol", "uc");
  // Bob, not the creator, adds carol; alice applies the commit as a receiver, and afterwards all
  // three share one epoch.
  json added = ok(engine.call(
      "add_members", json{{"clientId", "bob"}, {"groupId", "g"}, {"memberKeyPackages", {key_package("carol")}}}.dump()));
  EXPECT_EQ(added["group"]["epoch"], 2);
  json merged = ok(receive("alice", "g", added["commitMessage"]));
  EXPECT_EQ(merged["contentType"], "commit");
  EXPECT_EQ(merged["commit"], "merged");
  EXPECT_EQ(merged["epoch"], 2);
  EXPECT_EQ(merged["senderIdentity"], "ub:d1");
  join("carol", added["welcome"]);
  EXPECT_EQ(secret("alice", "g"), secret("carol", "g"));
  EXPECT_EQ(ok(receive("carol", "g", send("alice", "g", "welcome carol")))["plaintext"], "welcome carol");
}

TEST_F(EngineTest, MessagesAreSingleUseAndNotForTheirSender) {
  alice_and_bob();
  std::string m = send("alice", "g", "once");
  ok(receive("bob", "g", m));
  // rfind(prefix, 0) == 0 is a starts-with test, since only the prefix of the error text is fixed.
  // A second delivery of the same message fails.
  EXPECT_EQ(error(receive("bob", "g", m)).rfind("message processing failed: ", 0), 0u);
  // A member cannot process its own application message.
  EXPECT_EQ(error(receive("alice", "g", send("alice", "g", "mine"))).rfind("message processing failed: ", 0), 0u);
}

TEST_F(EngineTest, StateExportImportRoundTripsAndMovesToAnotherId) {
  alice_and_bob();
  // Sent before the export, so the exported state must still be able to read it.
  std::string early = send("alice", "g", "sent before the export");
  json exported = ok(engine.call("export_client_state", R"({"clientId":"bob"})"));
  json group = ok(engine.call("export_group_state", R"({"clientId":"bob","groupId":"g"})"));
  EXPECT_EQ(group["memberIdentities"], json({"ua:d1", "ub:d1"}));

  // Same id: the store comes back unchanged.
  json record = ok(engine.call("import_client_state", json{{"clientId", "bob"}, {"state", exported}}.dump()));
  // Importing under the same id returns the identity record and leaves storageData byte for byte
  // the same.
  EXPECT_EQ(record["identity"], "ub:d1");
  EXPECT_EQ(ok(engine.call("export_client_state", R"({"clientId":"bob"})"))["storageData"], exported["storageData"]);
  // Groups must be imported before use.
  EXPECT_EQ(error(receive("bob", "g", early)), "unknown MLS group g for client bob");

  // Another id continues the conversation.
  ok(engine.call("import_client_state", json{{"clientId", "bob2"}, {"state", exported}}.dump()));
  // With client and group state both imported, bob2 reads the early message and sends under bob's
  // identity.
  json summary = ok(engine.call("import_group_state", json{{"clientId", "bob2"}, {"state", group}}.dump()));
  EXPECT_EQ(summary["clientId"], "bob2");
  EXPECT_EQ(summary["epoch"], 1);
  EXPECT_EQ(ok(receive("bob2", "g", early))["plaintext"], "sent before the export");
  EXPECT_EQ(ok(receive("alice", "g", send("bob2", "g", "back")))["senderIdentity"], "ub:d1");

  json missing = group;
  // The state names a group its storage data does not hold.
  missing["groupId"] = "other";
  EXPECT_EQ(error(engine.call("import_group_state", json{{"clientId", "bob2"}, {"state", missing}}.dump())),
            "group not found in storage");
  json broken = group;
  // Replaces the first stored value with bytes that do not decode as a group.
  broken["groupData"].begin().value() = base64_encode(to_bytes("not a group"));
  EXPECT_EQ(error(engine.call("import_group_state", json{{"clientId", "bob2"}, {"state", broken}}.dump()))
                .rfind("failed to load group: ", 0),
            0u);
}

TEST_F(EngineTest, ErrorTexts) {
  identity("alice", "ua");
  identity("dave", "ud");
  json created = create_group("alice", "g", {key_package("dave")});
  identity("eve", "ue");
  key_package("eve");
  // No ratchetTree is passed, yet the reply names the key package mismatch.
  EXPECT_EQ(error(engine.call("join_from_welcome",
                              json{{"clientId", "eve"}, {"welcome", created["welcome"]["welcome"]}}.dump())),
            "staging welcome failed: NoMatchingKeyPackage");
  EXPECT_EQ(error(engine.call("create_key_package", R"({"clientId":"nobody"})")), "unknown MLS client: nobody");
  EXPECT_EQ(error(engine.call("create_group", "{not json")).rfind("invalid request JSON: ", 0), 0u);
  EXPECT_EQ(error(engine.call("create_group", R"({"clientId":"alice"})")).rfind("invalid request JSON: ", 0), 0u);
  // "@@@@" is not base64 at all, while "AAAA" below decodes but is not a key package.
  EXPECT_EQ(error(engine.call("create_group", R"({"clientId":"alice","groupId":"h","memberKeyPackages":["@@@@"]})"))
                .rfind("base64 decode failed: ", 0),
            0u);
  EXPECT_EQ(error(engine.call("create_group", R"({"clientId":"alice","groupId":"h","memberKeyPackages":["AAAA"]})"))
                .rfind("failed to deserialize key package: ", 0),
            0u);
  // A bare key package passed as the Welcome fails to parse as a message.
  EXPECT_EQ(error(engine.call("join_from_welcome", json{{"clientId", "dave"}, {"welcome", key_package("dave")}}.dump()))
                .rfind("message deserialization failed: ", 0),
            0u);
  json kp_msg = ok(engine.call("create_key_package", R"({"clientId":"dave"})"));
  // A key package wrapped as an MLS message is a message, but not a Welcome.
  Bytes wrapped = from_hex("00010005");
  Bytes kp = base64_decode(kp_msg["keyPackage"].get<std::string>());
  wrapped.insert(wrapped.end(), kp.begin(), kp.end());
  EXPECT_EQ(error(engine.call("join_from_welcome", json{{"clientId", "dave"}, {"welcome", base64_encode(wrapped)}}.dump())),
            "expected a Welcome message");
  EXPECT_EQ(error(engine.call("create_application_message", R"({"clientId":"alice","groupId":"x","plaintext":"p"})")),
            "unknown MLS group x for client alice");
  // The same non-Welcome message also fails when processed in a group.
  EXPECT_EQ(error(receive("alice", "g", base64_encode(wrapped))).rfind("protocol message conversion failed: ", 0), 0u);
  // "{}" lacks every required field.
  EXPECT_EQ(error(engine.call("add_members", "{}")).rfind("invalid request JSON", 0), 0u);
  EXPECT_EQ(error(engine.call("no_such_operation", "{}")), "unknown engine operation: no_such_operation");
}

MlsMessage parse_message(const json& b64) { return MlsMessage::parse(base64_decode(b64.get<std::string>())); }

// A message that fails to process and a group import that fails leave the client as it was.
TEST_F(EngineTest, FailuresLeaveNoTrace) {
  alice_and_bob();
  const std::string genuine = send("alice", "g", "still readable");
  Bytes wire = base64_decode(genuine);
  // Only the last byte of an otherwise genuine message changes.
  wire.back() ^= 1;  // the content's tag
  const json before = ok(engine.call("export_group_state", R"({"clientId":"bob","groupId":"g"})"));
  EXPECT_EQ(error(receive("bob", "g", base64_encode(wire))).rfind("message processing failed: ", 0), 0u);
  // The failed attempt leaves bob's stored group state unchanged, and the genuine copy is still
  // readable afterwards.
  EXPECT_EQ(ok(engine.call("export_group_state", R"({"clientId":"bob","groupId":"g"})")), before);
  EXPECT_EQ(ok(receive("bob", "g", genuine))["plaintext"], "still readable");

  const json client = ok(engine.call("export_client_state", R"({"clientId":"bob"})"));
  json broken = ok(engine.call("export_group_state", R"({"clientId":"bob","groupId":"g"})"));
  broken["groupData"].begin().value() = base64_encode(to_bytes("not a group"));
  // A stray key plus corrupted group data make this import fail after storage is read.
  broken["groupData"][base64_encode(to_bytes("group/other"))] = base64_encode(to_bytes("stray"));
  error(engine.call("import_group_state", json{{"clientId", "bob"}, {"state", broken}}.dump()));
  // A second failing import, this time because no entry exists for the group id.
  broken["groupId"] = "missing";
  EXPECT_EQ(error(engine.call("import_group_state", json{{"clientId", "bob"}, {"state", broken}}.dump())),
            "group not found in storage");
  // Neither failed import altered bob's client state.
  EXPECT_EQ(ok(engine.call("export_client_state", R"({"clientId":"bob"})")), client);
}

TEST_F(EngineTest, RemoveMembersByLeafIndex) {
  identity("alice", "ua");
  identity("bob", "ub");
  identity("carol", "uc");
  json created = create_group("alice", "g", {key_package("bob"), key_package("carol")});
  join("bob", created["welcome"]);
  join("carol", created["welcome"]);

  // The commit carries an UpdatePath (so the group's keys change) and leaves carol out.
  json removed = ok(engine.call("remove_members", json{{"clientId", "alice"},
                                                      {"groupId", "g"},
                                                      {"memberLeafIndices", {2}},
                                                      {"publicHandshake", true}}
                                                     .dump()));
  EXPECT_EQ(removed["group"]["epoch"], 2);
  // Leaf 2 was carol's, so only alice and bob remain.
  EXPECT_EQ(removed["group"]["memberIdentities"], json({"ua:d1", "ub:d1"}));
  EXPECT_TRUE(removed["welcome"].is_null());
  const MlsMessage commit = parse_message(removed["commitMessage"]);
  ASSERT_NE(commit.get<PublicMessage>(), nullptr);
  // The commit includes an UpdatePath.
  EXPECT_TRUE(std::get<Commit>(commit.get<PublicMessage>()->content.content).path.has_value());
  EXPECT_EQ(ok(receive("bob", "g", removed["commitMessage"]))["epoch"], 2);
  // Carol can still process the commit that removes her, but the next epoch's messages are
  // unreadable to her.
  ok(receive("carol", "g", removed["commitMessage"]));
  const std::string after = send("alice", "g", "without carol");
  EXPECT_EQ(ok(receive("bob", "g", after))["plaintext"], "without carol");
  EXPECT_FALSE(receive("carol", "g", after).ok);

  auto remove = [&](const json& indices) {
    return engine.call("remove_members",
                       json{{"clientId", "alice"}, {"groupId", "g"}, {"memberLeafIndices", indices}}.dump());
  };
  auto remove_identities = [&](const json& identities) {
    return engine.call("remove_members",
                       json{{"clientId", "alice"}, {"groupId", "g"}, {"memberIdentities", identities}}.dump());
  };
  // Rejected: leaf 2 (already removed), leaf 0 (the committer itself), and an empty list.
  for (const json& bad : {json::array({2}), json::array({0}), json::array()})
    EXPECT_EQ(error(remove(bad)).rfind("remove members failed: ", 0), 0u) << bad;
  // Rejected by identity: carol is gone, and alice cannot remove herself.
  for (const json& bad : {json::array({"uc:d1"}), json::array({"ua:d1"})})
    EXPECT_EQ(error(remove_identities(bad)).rfind("remove members failed: ", 0), 0u) << bad;
  // Shape errors fail as invalid JSON: a number instead of a list, a negative index, a string
  // index.
  for (const json& bad : {json(1), json::array({-1}), json::array({"1"})})
    EXPECT_EQ(error(remove(bad)).rfind("invalid request JSON: ", 0), 0u) << bad;
  EXPECT_EQ(error(remove_identities(json::array({1}))).rfind("invalid request JSON: ", 0), 0u);
  // Neither memberLeafIndices nor memberIdentities is given.
  EXPECT_EQ(error(engine.call("remove_members", R"({"clientId":"alice","groupId":"g"})")).rfind("invalid request JSON: ", 0),
            0u);
  // By identity; handshake messages are encrypted unless asked otherwise.
  json second = ok(remove_identities(json::array({"ub:d1"})));
  // Without publicHandshake the commit is a PrivateMessage.
  EXPECT_NE(parse_message(second["commitMessage"]).get<PrivateMessage>(), nullptr);
  EXPECT_EQ(second["group"]["memberIdentities"], json({"ua:d1"}));
}

TEST_F(EngineTest, RatchetTreeInWelcomeAndPublicHandshakeOnRequest) {
  identity("alice", "ua");
  identity("bob", "ub");
  identity("carol", "uc");
  auto join_without_tree = [&](const std::string& client, const json& welcome) {
    return engine.call("join_from_welcome", json{{"clientId", client}, {"welcome", welcome["welcome"]}}.dump());
  };
  // Default: the tree travels only beside the Welcome, and commits are PrivateMessages.
  json plain = create_group("alice", "g1", {key_package("bob")});
  // The Welcome alone is not enough when the tree is not inside it.
  EXPECT_EQ(error(join_without_tree("bob", plain["welcome"])).rfind("staging welcome failed: ", 0), 0u);
  json added = ok(engine.call("add_members", json{{"clientId", "alice"}, {"groupId", "g1"},
                                                  {"memberKeyPackages", {key_package("carol")}}}.dump()));
  EXPECT_NE(parse_message(added["commitMessage"]).get<PrivateMessage>(), nullptr);

  json with_tree = ok(engine.call("create_group", json{{"clientId", "alice"}, {"groupId", "g2"},
                                                       {"memberKeyPackages", {key_package("bob")}},
                                                       {"ratchetTreeInWelcome", true}}.dump()));
  // With ratchetTreeInWelcome, the Welcome alone lets bob join.
  EXPECT_EQ(ok(join_without_tree("bob", with_tree["welcome"]))["memberIdentities"], json({"ua:d1", "ub:d1"}));
  added = ok(engine.call("add_members", json{{"clientId", "alice"}, {"groupId", "g2"},
                                             {"memberKeyPackages", {key_package("carol")}},
                                             {"ratchetTreeInWelcome", true}, {"publicHandshake", true}}.dump()));
  EXPECT_NE(parse_message(added["commitMessage"]).get<PublicMessage>(), nullptr);
  // Bob applies the public commit as a merge.
  EXPECT_EQ(ok(receive("bob", "g2", added["commitMessage"]))["commit"], "merged");
  ok(join_without_tree("carol", added["welcome"]));
  EXPECT_EQ(secret("bob", "g2"), secret("carol", "g2"));
  // A string where a boolean is expected is rejected, even with an empty member list.
  EXPECT_EQ(error(engine.call("add_members", json{{"clientId", "alice"}, {"groupId", "g2"},
                                                  {"memberKeyPackages", json::array()}, {"publicHandshake", "yes"}}.dump()))
                .rfind("invalid request JSON: ", 0),
            0u);

  // The same as engine options.
  Engine peer_friendly(system_random(), system_clock(), EngineOptions{true, true});
  for (const char* id : {"x", "y"})
    ok(peer_friendly.call("create_identity_record",
                          json{{"clientId", id}, {"userId", id}, {"deviceId", "d"}, {"identity", id}}.dump()));
  json kp = ok(peer_friendly.call("create_key_package", R"({"clientId":"y"})"));
  json g = ok(peer_friendly.call("create_group", json{{"clientId", "x"}, {"groupId", "g"},
                                                      {"memberKeyPackages", {kp["keyPackage"]}}}.dump()));
  ok(peer_friendly.call("join_from_welcome", json{{"clientId", "y"}, {"welcome", g["welcome"]["welcome"]}}.dump()));
  json removed = ok(peer_friendly.call("remove_members", R"({"clientId":"x","groupId":"g","memberLeafIndices":[1]})"));
  EXPECT_NE(parse_message(removed["commitMessage"]).get<PublicMessage>(), nullptr);
}

TEST_F(EngineTest, OwnKeyPackagesAndLeavesCarryGrease) {
  identity("alice", "ua");
  identity("bob", "ub");
  const KeyPackage kp = decode_all(base64_decode(key_package("bob")), KeyPackage::decode);
  const Capabilities& caps = kp.leaf_node.capabilities;
  // Each capability list includes at least one grease value.
  for (const auto* list : {&caps.cipher_suites, &caps.extensions, &caps.proposals, &caps.credentials})
    EXPECT_TRUE(std::any_of(list->begin(), list->end(), is_grease));
  // The extension lists of the leaf and of the key package both start with a grease type.
  EXPECT_TRUE(is_grease(kp.leaf_node.extensions.items().at(0).type));
  EXPECT_TRUE(is_grease(kp.extensions.items().at(0).type));
  // The creator's leaf in a new group.
  json created = create_group("alice", "g", {base64_encode(kp.encode())});
  // The creator's leaf is read back from the ratchet tree sent beside the Welcome.
  const RatchetTree tree = RatchetTree::decode(*default_suite(1), base64_decode(created["welcome"]["ratchetTree"].get<std::string>()));
  EXPECT_TRUE(is_grease(tree.leaf(LeafIndex(0))->extensions.items().at(0).type));
  // Grease in bob's key package does not stop him from joining.
  join("bob", created["welcome"]);
}

TEST(Base64, StandardAlphabetWithStrictPadding) {
  // RFC 4648 section 10.
  const std::pair<const char*, const char*> vectors[] = {{"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},
                                                          {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="},
                                                          {"foobar", "Zm9vYmFy"}};
  for (const auto& [plain, encoded] : vectors) {
    // Each sample must encode to its padded form and decode back exactly.
    EXPECT_EQ(base64_encode(as_view(plain)), encoded);
    EXPECT_EQ(base64_decode(encoded), to_bytes(plain)) << encoded;
  }
  // 0xfb 0xff reaches the last two alphabet characters, so '+' and '/' must appear, not URL-safe
  // ones.
  EXPECT_EQ(base64_encode(Bytes{0xfb, 0xff}), "+/8=");
  // Rejected: missing padding, one '=' too few or too many, nonzero leftover bits in "Zh==",
  // padding after a full group, a space, a URL-safe '-', and leading padding.
  for (const char* bad : {"Zg", "Zg=", "Z===", "Zh==", "Zm9v=", "Zm 9", "Zm-v", "=Zm9"})
    EXPECT_THROW(base64_decode(bad), Error) << bad;
}

}  // namespace
}  // namespace mls::engine
