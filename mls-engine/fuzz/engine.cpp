// The JSON boundary: arbitrary request texts for every operation must give an answer or
// an error text, never a crash.
#include <string_view>

#include "engine/engine.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static mls::engine::Engine engine;
  static bool ready = [] {
    engine.call("create_identity_record", R"({"clientId":"f","userId":"u","deviceId":"d","identity":"u:d"})");
    engine.call("create_group", R"({"clientId":"f","groupId":"g","memberKeyPackages":[]})");
    return true;
  }();
  (void)ready;
  static const char* ops[] = {"create_key_package", "create_group",         "add_members",
                              "join_from_welcome",  "process_incoming_message", "import_group_state",
                              "import_client_state", "export_group_secret",      "remove_members"};
  if (size == 0) return 0;
  std::string_view request(reinterpret_cast<const char*>(data) + 1, size - 1);
  engine.call(ops[data[0] % (sizeof(ops) / sizeof(ops[0]))], request);
  return 0;
}
