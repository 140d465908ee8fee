/*
 * Parses and checks the heads of websocket frames that a client sends. It also decodes the
 * library's kind-3 binary broadcast and builds unmasked server frames. decode_head first asks
 * head_size how many bytes the head needs and reads nothing until they are all present, so a
 * caller can keep buffering until a head comes back. frame_allowed then judges that head against
 * the message being collected.
 */
#include "ws_frames.hpp"

namespace halvane::ws {

size_t head_size(unsigned char b0, unsigned char b1) {
  (void)b0;
  size_t len = b1 & 0x7f;
  // b0 is not consulted. Example: b1 0xfe has the mask bit and length code 126, giving 2 + 2
  // extended length bytes + 4 mask bytes = 8.
  return 2 + (len == 126 ? 2 : len == 127 ? 8 : 0) + ((b1 & 0x80) ? 4 : 0);
}

std::optional<FrameHead> decode_head(std::string_view d) {
  if (d.size() < 2) return std::nullopt;
  auto b0 = static_cast<unsigned char>(d[0]), b1 = static_cast<unsigned char>(d[1]);
  FrameHead f;
  f.size = head_size(b0, b1);
  if (d.size() < f.size) return std::nullopt;
  f.fin = b0 & 0x80;
  f.op = b0 & 0x0f;
  f.masked = b1 & 0x80;
  f.len = b1 & 0x7f;
  size_t off = 2;
  if (f.len == 126 || f.len == 127) {
    size_t n = f.len == 126 ? 2 : 8;
    f.len = 0;
    // The extended length is read big-endian, so the two bytes 0x00 0xc8 give 200.
    for (size_t i = 0; i < n; ++i) f.len = (f.len << 8) | static_cast<unsigned char>(d[off + i]);
    off += n;
  }
  if (f.masked)
    for (int i = 0; i < 4; ++i) f.mask[i] = static_cast<unsigned char>(d[off + i]);
  return f;
}

bool frame_allowed(const FrameHead& f, int message_op, uint64_t message_size) {
  // With an empty message, a frame of exactly kMaxMessage bytes passes, and one byte more fails.
  if (!f.masked || f.len > kMaxMessage || message_size + f.len > kMaxMessage) return false;
  // Opcodes 8 and above are control frames. Only close, ping and pong pass, and each must be final
  // with at most 125 bytes.
  if (f.op >= 8) return f.len <= 125 && f.fin && (f.op == 8 || f.op == 9 || f.op == 10);
  // A continuation is accepted only while a message is open, which means message_op is nonzero.
  if (f.op == 0) return message_op != 0;
  return f.op == 1 || f.op == 2;
}

std::optional<UserBroadcast> decode_user_broadcast(std::string_view d) {
  if (d.size() < 7 || d[0] != 3) return std::nullopt;
  size_t lens[5];
  size_t total = 7;
  // Each length byte is 0–255, so total is at most 7 + 5 × 255 = 1282 before the size check.
  for (int i = 0; i < 5; ++i) total += lens[i] = static_cast<unsigned char>(d[1 + i]);
  UserBroadcast b;
  b.encoding = static_cast<unsigned char>(d[6]);
  if (d.size() < total || b.encoding > 1) return std::nullopt;
  // The null slot skips the fifth field (metadata): its bytes are stepped over but not kept.
  std::string* fields[5] = {&b.join_ref, &b.ref, &b.topic, &b.event, nullptr};
  size_t off = 7;
  for (int i = 0; i < 5; ++i) {
    if (fields[i]) *fields[i] = std::string(d.substr(off, lens[i]));
    off += lens[i];
  }
  b.payload = std::string(d.substr(total));
  return b;
}

std::string encode_frame(int opcode, std::string_view data) {
  std::string f;
  f.reserve(data.size() + 10);
  f.push_back(static_cast<char>(0x80 | opcode));
  size_t n = data.size();
  // Lengths under 126 fit in the second byte. Up to 65535 they use code 126 plus two big-endian
  // bytes, and larger ones use 127 plus eight. Example: 300 bytes of text give 0x81 0x7e 0x01
  // 0x2c.
  if (n < 126) {
    f.push_back(static_cast<char>(n));
  } else if (n < 65536) {
    f.push_back(126);
    f.push_back(static_cast<char>(n >> 8));
    f.push_back(static_cast<char>(n & 0xff));
  } else {
    f.push_back(127);
    for (int i = 7; i >= 0; --i) f.push_back(static_cast<char>((static_cast<uint64_t>(n) >> (8 * i)) & 0xff));
  }
  f += data;
  return f;
}

}  // namespace halvane::ws
