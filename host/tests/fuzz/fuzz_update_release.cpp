// libFuzzer target: what the update server sends (release descriptions, signatures, archives) must be
// accepted or refused without crashing, within the size bounds.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/minisign.h"
#include "core/release.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  (void)halvane::check_release_description(input, "0.0.17", halvane::kUpdatePlatform, false);
  (void)halvane::parse_version(input);
  (void)halvane::update_url_allowed(input);
  (void)halvane::parse_minisign_public_key(input);
  if (auto sig = halvane::parse_minisign_signature(input)) {
    halvane::MinisignPublicKey key;
    key.key_id = sig->key_id;
    (void)halvane::minisign_verify("file", *sig, key);
  }
  std::string error;
  (void)halvane::extract_host_executable(input, &error);
  return 0;
}
