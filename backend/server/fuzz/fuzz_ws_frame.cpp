// libFuzzer target: a realtime socket's incoming byte stream. Frames are decoded and checked as the server
// does, messages assembled and handed to the message decoders (JSON text frames, binary user broadcasts) and
// their replies written.
#include <cstddef>
#include <cstdint>
#include <string>

#include "util.hpp"
#include "ws_frames.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::string message;
  int message_op = 0;
  while (auto f = halvane::ws::decode_head(in)) {
    if (!halvane::ws::frame_allowed(*f, message_op, message.size())) break;
    in.remove_prefix(f->size);
    if (in.size() < f->len) break;
    std::string payload(in.substr(0, f->len));
    in.remove_prefix(f->len);
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(payload[i] ^ f->mask[i % 4]);
    if (f->op >= 8) continue;
    if (f->op != 0) {
      message = std::move(payload);
      message_op = f->op;
    } else {
      message += payload;
    }
    if (!f->fin) continue;
    if (message_op == 1) {
      nlohmann::json m = halvane::parse_json(message);
      if (m.is_array() && m.size() == 5 && m[2].is_string())
        halvane::dump_json(nlohmann::json::array({m[0], m[1], m[2], "phx_reply", {{"status", "error"}}}));
    } else if (auto b = halvane::ws::decode_user_broadcast(message)) {
      halvane::dump_json(nlohmann::json::array({nullptr, b->ref, b->topic, "phx_reply", {{"status", "error"}}}));
    }
    message.clear();
    message_op = 0;
  }
  return 0;
}
