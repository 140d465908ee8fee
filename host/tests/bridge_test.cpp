/*
 * Exercises Bridge: the access checks on direct calls, the reply scripts for wire messages,
 * numbered channel messages, the resource table and single replies. The fixture's access list
 * grants three commands to window "main" only, and each script the bridge asks to evaluate is
 * collected in `scripts`. The call helper reads its result as soon as bridge.call returns, so
 * these tests rely on handlers that respond synchronously.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/bridge.h"

namespace halvane {
namespace {

struct BridgeFixture : ::testing::Test {
  // One capability for "main" grants "plugin:demo|granted", "plugin:resources|close" and
  // "granted_cmd"; every other gated command is refused.
  AccessList access{{Capability{"test", {"main"}, {"plugin:demo|granted", "plugin:resources|close", "granted_cmd"}}}};
  std::vector<std::string> scripts;
  Bridge bridge{access, [this](const std::string& s) { scripts.push_back(s); }};

  Result call(const std::string& cmd, Json args = Json::object(), bool trusted = true, std::string window = "main") {
    // Preset so a handler that never responds shows up as a failed "no reply" result.
    Result out{false, "no reply"};
    bridge.call(window, cmd, std::move(args), trusted, [&](Result r) { out = std::move(r); });
    return out;
  }
};

TEST_F(BridgeFixture, AccessListAndUnknownCommandErrors) {
  bridge.add_command("app_cmd", [](Invocation& inv) { inv.respond(Result::success(42)); });
  bridge.add_plugin_command("demo", "granted", [](Invocation& inv) { inv.respond(Result::success("ok")); });
  bridge.add_plugin_command("demo", "refused", [](Invocation& inv) { inv.respond(Result::success("ran")); });

  // Unlike add_command, this registration makes the command go through the access list.
  bridge.add_granted_command("granted_cmd", [](Invocation& inv) { inv.respond(Result::success(1)); });

  EXPECT_EQ(call("app_cmd").value, 42);
  // Granted application commands follow the access list like plugin commands; other ones are open.
  EXPECT_EQ(call("granted_cmd").value, 1);
  EXPECT_EQ(call("granted_cmd", {}, true, "other").value, "granted_cmd not allowed by the access list");
  EXPECT_EQ(call("app_cmd", {}, true, "other").value, 42);
  EXPECT_EQ(call("plugin:demo|granted").value, "ok");
  auto refused = call("plugin:demo|refused");
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.value, "plugin:demo|refused not allowed by the access list");
  EXPECT_EQ(call("plugin:demo|granted", {}, true, "other").value, "plugin:demo|granted not allowed by the access list");
  // An unknown name is reported by name, not as an access refusal.
  EXPECT_EQ(call("nope").value, "unknown command: nope");
  // Pages that are not the embedded content get nothing, not even the application commands.
  EXPECT_EQ(call("app_cmd", {}, false).value, "app_cmd not allowed by the access list");
}

TEST_F(BridgeFixture, WireMessagesGetReplyScripts) {
  bridge.add_command("echo", [](Invocation& inv) { inv.respond(Result::success(inv.args)); });
  bridge.handle_message("main", R"({"id":7,"cmd":"echo","args":{"a":"</script>\u2028"}})", true);
  bridge.handle_message("main", R"({"id":8,"cmd":"missing"})", true);
  // Array arguments are answered with an error for id 9; only the prefix of that script is
  // checked.
  bridge.handle_message("main", R"({"id":9,"cmd":"echo","args":[1]})", true);
  bridge.handle_message("main", "not json", true);
  // Four messages but three scripts: "not json" yields no reply because it carries no id to
  // answer.
  ASSERT_EQ(scripts.size(), 3u);
  EXPECT_EQ(scripts[0], R"(window.__HALVANE_INTERNALS__&&window.__HALVANE_INTERNALS__.__reply(7,true,{"a":"</script>\u2028"}))");
  EXPECT_EQ(scripts[1], R"(window.__HALVANE_INTERNALS__&&window.__HALVANE_INTERNALS__.__reply(8,false,"unknown command: missing"))");
  EXPECT_NE(scripts[2].find("__reply(9,false,"), std::string::npos);
}

TEST_F(BridgeFixture, ChannelMessagesAreNumberedInOrderAndEndOnce) {
  bridge.add_command("stream", [](Invocation& inv) {
    auto ch = inv.channel("onEvent");
    if (!ch) return inv.respond(Result::error("no channel"));
    ch->send({{"event", "Started"}});
    ch->send({{"event", "Progress"}, {"chunk", 10}});
    ch->end();
    ch->send("after end");
    ch->end();
    inv.respond(Result::success());
  });
  // The "__CHANNEL__:12" argument names callback 12 in the page.
  EXPECT_TRUE(call("stream", {{"onEvent", "__CHANNEL__:12"}}).ok);
  ASSERT_EQ(scripts.size(), 3u);
  // Indexes count from 0 in send order, and object keys come out sorted ("chunk" before "event").
  EXPECT_NE(scripts[0].find(R"(__callback(12,{"index":0,"message":{"event":"Started"}}))"), std::string::npos);
  EXPECT_NE(scripts[1].find(R"(__callback(12,{"index":1,"message":{"chunk":10,"event":"Progress"}}))"), std::string::npos);
  // The end marker takes the next index; the send and the second end after it produce nothing, so
  // there are exactly three scripts.
  EXPECT_NE(scripts[2].find(R"(__callback(12,{"end":true,"index":2}))"), std::string::npos);
  // A malformed channel id gives no channel at all, and the handler's own error is what comes
  // back.
  EXPECT_EQ(call("stream", {{"onEvent", "__CHANNEL__:12x"}}).value, "no channel");
}

TEST_F(BridgeFixture, ResourcesAreReleasedByRid) {
  int64_t rid = bridge.resources().add(std::make_shared<int>(5));
  EXPECT_EQ(*std::static_pointer_cast<int>(bridge.resources().get(rid)), 5);
  EXPECT_TRUE(call("plugin:resources|close", {{"rid", rid}}).ok);
  EXPECT_EQ(bridge.resources().get(rid), nullptr);
  // A second close of the same rid fails, and so does a rid given as a string.
  EXPECT_FALSE(call("plugin:resources|close", {{"rid", rid}}).ok);
  EXPECT_FALSE(call("plugin:resources|close", {{"rid", "1"}}).ok);
}

TEST_F(BridgeFixture, AHandlerAnswersOnceEvenIfItThrowsAfterAnswering) {
  bridge.add_command("twice", [](Invocation& inv) {
    inv.respond(Result::success(1));
    // The second respond is ignored, and the exception thrown after answering adds no further
    // reply.
    inv.respond(Result::success(2));
    throw std::runtime_error("late");
  });
  int replies = 0;
  bridge.call("main", "twice", Json::object(), true, [&](Result r) {
    ++replies;
    EXPECT_EQ(r.value, 1);
  });
  EXPECT_EQ(replies, 1);
}

}  // namespace
}  // namespace halvane
