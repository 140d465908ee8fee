/*
 * Tests the input limits of shared helpers: JSON depth and output, header values, UTF-8, URL
 * origins, the rate and per-key limiters, and the websocket frame and broadcast decoders. Most
 * cases probe both sides of a limit together with hostile look-alikes. Refusal shows up as a
 * discarded parse, an empty origin, false or an empty optional.
 */
#include <gtest/gtest.h>

#include <thread>

#include "util.hpp"
#include "ws_frames.hpp"

using namespace halvane;

TEST(InputBounds, JsonNestingIsBoundedBeforeParsing) {
  // nested(n) gives n opening brackets and then n closing ones, so nested(kMaxJsonDepth) sits
  // exactly at the limit and the next size is one past it.
  auto nested = [](size_t n) { return std::string(n, '[') + std::string(n, ']'); };
  EXPECT_FALSE(parse_json(nested(kMaxJsonDepth)).is_discarded());
  EXPECT_TRUE(parse_json(nested(kMaxJsonDepth + 1)).is_discarded());
  // An input 100000 levels deep is refused the same way as one just past the limit.
  EXPECT_TRUE(parse_json(nested(100000)).is_discarded());
  // Brackets inside strings (escaped quotes included) do not count.
  EXPECT_FALSE(parse_json("[\"" + std::string(1000, '[') + "\\\"" + std::string(1000, '{') + "\"]").is_discarded());
  // Invalid UTF-8 in echoed text is replaced when written, never thrown on.
  EXPECT_EQ(dump_json(nlohmann::json(std::string("a\xff"))), "\"a\xef\xbf\xbd\"");
}

TEST(InputBounds, HeaderValuesAreBoundedPrintableText) {
  EXPECT_TRUE(header_value_ok("max-age=3600"));
  EXPECT_TRUE(header_value_ok("a\tb"));
  // A CR LF pair, which could begin a new header, is refused. So are a lone LF, other control
  // bytes, DEL and a value one byte over kMaxHeaderValue, while the tab above is allowed.
  for (std::string bad : {std::string("a\r\nSet-Cookie: x"), std::string("a\nb"), std::string("a\x01"), std::string("a\x7f"),
                          std::string(kMaxHeaderValue + 1, 'x')})
    EXPECT_FALSE(header_value_ok(bad)) << bad;
}

TEST(InputBounds, Utf8IsCheckedStrictly) {
  // The empty string counts as valid UTF-8. Each bad case is a byte sequence that strict checking
  // must reject.
  for (std::string ok : {"", "plain", "é", "€", "😀"}) EXPECT_TRUE(valid_utf8(ok)) << ok;
  for (std::string bad : {"\xff", "\xc3", "\xc0\xaf", "\xe0\x80\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "a\x80"})
    EXPECT_FALSE(valid_utf8(bad));
}

// Link targets, CORS origins and return addresses are compared by their parsed origin.
TEST(InputBounds, UrlOriginsAreParsedExactly) {
  // An empty expected origin means url_origin refused the URL. Accepted URLs come back lowercased,
  // with the default port dropped (443 for https, 80 for http) and with no path, query or
  // fragment. User info, percent escapes, backslashes, empty or out-of-range ports, zone ids, bad
  // host characters and unlisted schemes all give an empty origin.
  const std::pair<const char*, const char*> cases[] = {
      {"http://localhost:3000/auth/callback?x=1", "http://localhost:3000"},
      {"HTTP://LocalHost:3000", "http://localhost:3000"},
      {"https://app.example/", "https://app.example"},
      {"https://app.example:443/x", "https://app.example"},
      {"http://127.0.0.1:80/", "http://127.0.0.1"},
      {"http://[::1]:5173/#x", "http://[::1]:5173"},
      {"halvane://localhost/auth/callback", "halvane://localhost"},
      {"http://localhost:1@evil.example/", ""},
      {"http://user@localhost/", ""},
      {"http://evil.example#@localhost", "http://evil.example"},
      {"http://localhost\\@evil.example/", ""},
      {"http://local%68ost/", ""},
      {"http://localhost:/", ""},
      {"http://localhost:0/", ""},
      {"http://localhost:65536/", ""},
      {"http://localhost:3000x/", ""},
      {"http://[::1%eth0]/", ""},
      {"http://[::1/", ""},
      {"http:///x", ""},
      {"http://-a.example/", ""},
      {"http://a b.example/", ""},
      {"http://a.example/\r\nx", ""},
      {"javascript:alert(1)//localhost", ""},
      {"ftp://localhost/", ""},
      {"//evil.example/", ""},
      {"", ""},
  };
  for (const auto& [url, origin] : cases) EXPECT_EQ(url_origin(url), origin) << url;
  EXPECT_TRUE(loopback_origin("http://localhost"));
  EXPECT_TRUE(loopback_origin("http://127.0.0.1:8080"));
  EXPECT_TRUE(loopback_origin("http://[::1]:5173"));
  // Only http counts as loopback here, and the host must match exactly, so hosts that merely begin
  // with a loopback name are refused.
  EXPECT_FALSE(loopback_origin("https://localhost"));
  EXPECT_FALSE(loopback_origin("http://localhost.evil.example"));
  EXPECT_FALSE(loopback_origin("http://127.0.0.1.evil.example"));
}

TEST(InputBounds, LimitersBoundBurstsAndHolders) {
  // RateLimiter(3, 0) allows key a three times and then refuses it, while key b keeps a budget of
  // its own.
  RateLimiter r(3, 0);
  EXPECT_TRUE(r.allow("a") && r.allow("a") && r.allow("a"));
  EXPECT_FALSE(r.allow("a"));
  EXPECT_TRUE(r.allow("b"));
  // Two handles per key may be held at once. A third for u waits out its 10 ms and fails, while v
  // is unaffected.
  KeyedLimiter k(2);
  auto one = k.acquire("u", std::chrono::milliseconds(0));
  auto two = k.acquire("u", std::chrono::milliseconds(0));
  EXPECT_TRUE(one && two);
  EXPECT_FALSE(k.acquire("u", std::chrono::milliseconds(10)));
  EXPECT_TRUE(k.acquire("v", std::chrono::milliseconds(0)));
  { auto gone = std::move(one); }
  // This handle is a temporary destroyed at the end of the statement, so the slot is free again
  // for three.
  EXPECT_TRUE(k.acquire("u", std::chrono::milliseconds(0)));
  // A caller waiting its turn gets the slot a holder gives back.
  auto three = k.acquire("u", std::chrono::milliseconds(0));
  EXPECT_TRUE(three);
  // With two and three holding both slots, the acquire below blocks until this thread drops two
  // after about 50 ms, well inside its 10 s wait.
  std::thread giver([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    auto gone = std::move(two);
  });
  EXPECT_TRUE(k.acquire("u", std::chrono::seconds(10)));
  giver.join();
}

TEST(WebSocketFrames, RefusesWhatEndsTheSocket) {
  // head dereferences the optional, so each byte string must hold a complete head.
  auto head = [](std::string bytes) { return *ws::decode_head(bytes); };
  // 0x81 is the final bit plus opcode 1 and 0x85 is the mask bit plus length 5. The four mask
  // bytes then bring the head to 6 bytes.
  ws::FrameHead text = head(std::string("\x81\x85\x01\x02\x03\x04", 6));
  EXPECT_TRUE(text.fin && text.masked && text.op == 1 && text.len == 5 && text.size == 6);
  EXPECT_TRUE(ws::frame_allowed(text, 0, 0));
  EXPECT_FALSE(ws::frame_allowed(head(std::string("\x81\x05", 2)), 0, 0));                    // unmasked
  EXPECT_FALSE(ws::frame_allowed(head(std::string("\x89\xfe\x00\xc8....", 8)), 0, 0));         // ping of 200 bytes
  EXPECT_FALSE(ws::frame_allowed(head(std::string("\x09\x80....", 6)), 0, 0));                 // fragmented control
  EXPECT_FALSE(ws::frame_allowed(head(std::string("\x80\x81....", 6)), 0, 0));                 // stray continuation
  // The same continuation passes once a message with opcode 1 and 10 bytes is open.
  EXPECT_TRUE(ws::frame_allowed(head(std::string("\x80\x81....", 6)), 1, 10));
  EXPECT_FALSE(ws::frame_allowed(head(std::string("\x8b\x80....", 6)), 0, 0));                 // reserved opcode
  // Length code 127 reads eight bytes, here 0x200000, which is twice kMaxMessage.
  EXPECT_FALSE(ws::frame_allowed(head(std::string("\x82\xff\x00\x00\x00\x00\x00\x20\x00\x00....", 14)), 0, 0));  // 2 MiB
  // A full kMaxMessage already collected plus these 5 bytes goes past the limit.
  EXPECT_FALSE(ws::frame_allowed(text, 1, ws::kMaxMessage));                                   // message grows too big
  // 0xfe announces an 8-byte head but only 3 bytes are present.
  EXPECT_FALSE(ws::decode_head(std::string("\x81\xfe\x00", 3)));                              // incomplete head
}

TEST(WebSocketFrames, DecodesUserBroadcastsAndRefusesShortOnes) {
  // The bytes are kind 3, then lengths 0, 1, 4, 1 and 0 for join ref, ref, topic, event and
  // metadata, then encoding 1. The six field bytes follow, and "{}" is what remains as the
  // payload.
  std::string frame = std::string("\x03\x00\x01\x04\x01\x00\x01", 7) + "9" + "room" + "e" + "{}";
  auto b = ws::decode_user_broadcast(frame);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->ref, "9");
  EXPECT_EQ(b->topic, "room");
  EXPECT_EQ(b->event, "e");
  EXPECT_EQ(b->payload, "{}");
  // Five lengths of 200 announce 7 + 1000 = 1007 bytes, but only 7 are given.
  EXPECT_FALSE(ws::decode_user_broadcast(std::string("\x03\xc8\xc8\xc8\xc8\xc8\x01", 7)));
  EXPECT_FALSE(ws::decode_user_broadcast(std::string("\x04\x00\x00\x00\x00\x00\x00", 7)));
  EXPECT_FALSE(ws::decode_user_broadcast(std::string("\x03\x00\x00\x00\x00\x00\x02", 7)));  // unknown encoding
}
