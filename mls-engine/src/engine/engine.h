// The MLS engine: a registry of clients, each with a key-value store holding its
// signature key, key packages and groups, driven by JSON operations. Every operation
// takes one JSON text and answers one JSON text or an error text; nothing throws out.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "crypto/random.h"
#include "crypto/suite.h"

namespace mls::engine {

inline constexpr std::string_view kCiphersuiteName = "MLS_128_DHKEMX25519_AES128GCM_SHA256_Ed25519";
inline constexpr std::string_view kEngineName = "halvane-mls-engine";
inline constexpr std::string_view kEngineVersion = "0.1.0";
inline constexpr uint64_t kDefaultKeyPackageLifetime = 7257600;  // 12 weeks
inline constexpr uint64_t kKeyPackageBackdate = 3600;

// Wire choices for peers that need them. The defaults are what the client's operations expect; a
// request may override them with `ratchetTreeInWelcome` and `publicHandshake` (booleans).
struct EngineOptions {
  // Also put the ratchet tree into the Welcome's GroupInfo (`ratchet_tree` extension); the welcome
  // record carries it beside the Welcome either way.
  bool ratchet_tree_in_welcome = false;
  // Send commits as PublicMessage instead of PrivateMessage.
  bool public_handshake = false;
};

struct Outcome {
  bool ok = false;
  std::string text;  // the JSON answer, or the error text
};

class Engine {
 public:
  // `random` and `clock` must outlive the engine.
  explicit Engine(RandomSource& random = system_random(), const Clock& clock = system_clock(), EngineOptions options = {});
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  Outcome create_identity_record(std::string_view request);
  Outcome create_key_package(std::string_view request);
  Outcome create_group(std::string_view request);
  Outcome add_members(std::string_view request);
  Outcome remove_members(std::string_view request);
  Outcome join_from_welcome(std::string_view request);
  Outcome create_application_message(std::string_view request);
  Outcome process_incoming_message(std::string_view request);
  Outcome export_client_state(std::string_view request);
  Outcome import_client_state(std::string_view request);
  Outcome export_group_state(std::string_view request);
  Outcome import_group_state(std::string_view request);
  Outcome export_group_secret(std::string_view request);
  static Outcome mls_build_info();

  // Runs the operation of that name; unknown names fail.
  Outcome call(std::string_view operation, std::string_view request);

  struct Client;

 private:
  std::unique_ptr<CipherSuite> suite_;
  const Clock* clock_;
  EngineOptions options_;
  std::map<std::string, std::unique_ptr<Client>, std::less<>> clients_;
};

}  // namespace mls::engine
