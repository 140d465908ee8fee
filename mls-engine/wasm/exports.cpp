// WebAssembly exports of the MLS engine: one C function per operation, named as the operation.
//
// Each takes a NUL-terminated UTF-8 JSON request and returns a malloc'd NUL-terminated UTF-8
// result whose first byte is '0' (the rest is the JSON answer) or '1' (the rest is the engine's
// error text). The caller releases it with mls_free_result().
#include <emscripten/emscripten.h>
#include <openssl/crypto.h>

#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <string_view>

#include "engine/engine.h"

namespace {

char* result(bool ok, std::string_view text) {
  auto* out = static_cast<char*>(std::malloc(text.size() + 2));
  if (out == nullptr) return nullptr;
  out[0] = ok ? '0' : '1';
  std::memcpy(out + 1, text.data(), text.size());
  out[text.size() + 1] = '\0';
  return out;
}

mls::engine::Engine& engine() {
  static mls::engine::Engine* instance = [] {
    // No configuration file to read: the module has no file system.
    OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr);
    return new mls::engine::Engine();
  }();
  return *instance;
}

template <mls::engine::Outcome (mls::engine::Engine::*Op)(std::string_view)>
char* run(const char* request) {
  try {
    auto outcome = (engine().*Op)(request == nullptr ? std::string_view() : std::string_view(request));
    return result(outcome.ok, outcome.text);
  } catch (const std::exception& e) {
    // The engine answers every failure as an Outcome; this only catches allocation failures.
    return result(false, e.what());
  }
}

}  // namespace

#define MLS_EXPORT(name)                                         \
  extern "C" EMSCRIPTEN_KEEPALIVE char* name(const char* request) { \
    return run<&mls::engine::Engine::name>(request);               \
  }

MLS_EXPORT(create_identity_record)
MLS_EXPORT(create_key_package)
MLS_EXPORT(create_group)
MLS_EXPORT(add_members)
MLS_EXPORT(remove_members)
MLS_EXPORT(join_from_welcome)
MLS_EXPORT(create_application_message)
MLS_EXPORT(process_incoming_message)
MLS_EXPORT(export_client_state)
MLS_EXPORT(import_client_state)
MLS_EXPORT(export_group_state)
MLS_EXPORT(import_group_state)
MLS_EXPORT(export_group_secret)

extern "C" EMSCRIPTEN_KEEPALIVE char* mls_build_info() {
  auto outcome = mls::engine::Engine::mls_build_info();
  return result(outcome.ok, outcome.text);
}

extern "C" EMSCRIPTEN_KEEPALIVE void mls_free_result(char* result) { std::free(result); }
