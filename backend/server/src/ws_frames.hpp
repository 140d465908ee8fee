// The websocket frame rules of the realtime server and the library's binary user-broadcast message, as pure
// functions (the socket loop and the fuzzer share them).
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace halvane::ws {

constexpr uint64_t kMaxMessage = 1u << 20;  // one message, all its fragments together

struct FrameHead {
  bool fin = false, masked = false;
  int op = 0;
  uint64_t len = 0;
  size_t size = 0;  // bytes of the head, mask key included
  unsigned char mask[4] = {0, 0, 0, 0};
};

// Bytes of the head announced by its first two bytes.
size_t head_size(unsigned char b0, unsigned char b1);
// The head at the start of `data`, or nothing while bytes are missing.
std::optional<FrameHead> decode_head(std::string_view data);
// May a frame with this head follow, given the opcode of the message being collected (0: none) and its size?
// Client frames are masked; control frames short and whole; continuations belong to a message; reserved
// opcodes and messages above kMaxMessage are refused. A refused frame ends the socket.
bool frame_allowed(const FrameHead& f, int message_op, uint64_t message_size);

// An unmasked server frame (final, one piece) carrying `data`.
std::string encode_frame(int opcode, std::string_view data);

// Kind 3 of the library's binary frames: lengths of join ref, ref, topic, event and metadata, the payload
// encoding, then those fields and the payload.
struct UserBroadcast {
  std::string join_ref, ref, topic, event;
  int encoding = 0;  // 0 binary, 1 JSON
  std::string payload;
};
std::optional<UserBroadcast> decode_user_broadcast(std::string_view data);

}  // namespace halvane::ws
