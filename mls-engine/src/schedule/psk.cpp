/*
 * Builds pre-shared key identifiers and encodes them with fields that depend on the PSK type. It
 * also folds an ordered list of PSKs into one psk_secret by chaining Extract over each PSK's
 * labeled derived value.
 */
#include "schedule/psk.h"

#include "crypto/labeled.h"

namespace mls {

PreSharedKeyId PreSharedKeyId::external(Bytes id, Bytes nonce) {
  PreSharedKeyId p;
  p.type = PskType::external;
  p.psk_id = std::move(id);
  p.psk_nonce = std::move(nonce);
  return p;
}

PreSharedKeyId PreSharedKeyId::resumption(ResumptionPskUsage usage, Bytes group_id, uint64_t epoch, Bytes nonce) {
  PreSharedKeyId p;
  p.type = PskType::resumption;
  p.usage = usage;
  p.psk_group_id = std::move(group_id);
  p.psk_epoch = epoch;
  p.psk_nonce = std::move(nonce);
  return p;
}

void PreSharedKeyId::encode(Writer& w) const {
  w.u8(static_cast<uint8_t>(type));
  if (type == PskType::external) {
    w.opaque(psk_id);
  } else {
    w.u8(static_cast<uint8_t>(usage));
    w.opaque(psk_group_id);
    w.u64(psk_epoch);
  }
  w.opaque(psk_nonce);
}

PreSharedKeyId PreSharedKeyId::decode(Reader& r) {
  PreSharedKeyId p;
  uint8_t type = r.u8();
  // Type 1 reads psk_id. Type 2 reads usage, group id and epoch. Any other type byte, or a usage
  // outside 1 to 3, throws, so every decoded value names a real enum member.
  if (type == 1) {
    p.type = PskType::external;
    p.psk_id = r.opaque_bytes();
  } else if (type == 2) {
    p.type = PskType::resumption;
    uint8_t usage = r.u8();
    if (usage < 1 || usage > 3) fail(ErrorKind::decode, "invalid resumption PSK usage");
    p.usage = static_cast<ResumptionPskUsage>(usage);
    p.psk_group_id = r.opaque_bytes();
    p.psk_epoch = r.u64();
  } else {
    fail(ErrorKind::decode, "invalid PSK type");
  }
  p.psk_nonce = r.opaque_bytes();
  return p;
}

Bytes psk_secret(const CipherSuite& suite, std::span<const PskWithSecret> psks) {
  const Bytes zero(suite.hash_size(), 0);
  Bytes secret = zero;
  // The index and count are written as 16-bit fields, so more than 65535 PSKs cannot be labeled.
  // They are rejected before any derivation starts.
  if (psks.size() > UINT16_MAX) fail(ErrorKind::protocol, "too many PSKs");
  const auto count = static_cast<uint16_t>(psks.size());
  for (uint16_t i = 0; i < count; ++i) {
    Bytes extracted = suite.kdf_extract(zero, psks[i].psk);
    Writer label;
    psks[i].id->encode(label);
    label.u16(i);
    label.u16(count);
    Bytes input = expand_with_label(suite, extracted, "derived psk", label.bytes(), suite.hash_size());
    // The derived value is the salt and the running secret is the input, so order matters. With
    // two PSKs the result is Extract(input1, Extract(input0, zero)).
    secret = suite.kdf_extract(input, secret);
    secure_zero(extracted);
    secure_zero(input);
  }
  return secret;
}

}  // namespace mls
