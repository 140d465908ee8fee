// Pre-shared keys (RFC 9420 section 8.4).
#pragma once

#include "codec/codec.h"
#include "crypto/suite.h"

namespace mls {

enum class PskType : uint8_t { external = 1, resumption = 2 };
enum class ResumptionPskUsage : uint8_t { application = 1, reinit = 2, branch = 3 };

struct PreSharedKeyId {
  PskType type = PskType::external;
  Bytes psk_id;  // external
  ResumptionPskUsage usage = ResumptionPskUsage::application;  // resumption
  Bytes psk_group_id;                                          // resumption
  uint64_t psk_epoch = 0;                                      // resumption
  Bytes psk_nonce;

  static PreSharedKeyId external(Bytes id, Bytes nonce);
  static PreSharedKeyId resumption(ResumptionPskUsage usage, Bytes group_id, uint64_t epoch, Bytes nonce);

  void encode(Writer& w) const;
  static PreSharedKeyId decode(Reader& r);
  bool operator==(const PreSharedKeyId&) const = default;
};

struct PskWithSecret {
  const PreSharedKeyId* id;
  BytesView psk;
};

// psk_secret for PSKs in order; all zero (Nh bytes) when there are none.
Bytes psk_secret(const CipherSuite& suite, std::span<const PskWithSecret> psks);

}  // namespace mls
