// The secret tree and per-sender hash ratchets (RFC 9420 section 9).
#pragma once

#include <map>
#include <unordered_map>

#include "codec/codec.h"
#include "crypto/suite.h"

namespace mls {

enum class RatchetType : uint8_t { handshake = 0, application = 1 };

struct RatchetKey {
  uint32_t generation = 0;
  Bytes key;
  Bytes nonce;
};

struct RatchetLimits {
  // How many keys of skipped generations a receiver keeps (for out-of-order messages).
  uint32_t out_of_order_window = 128;
  // How far ahead of the next expected generation a message may be.
  uint32_t max_forward_distance = 1024;
};

// One sender's ratchet of one type. Each generation's key is handed out once
// and then forgotten.
class HashRatchet {
 public:
  HashRatchet() = default;
  HashRatchet(Bytes secret) : secret_(std::move(secret)) {}
  ~HashRatchet();
  HashRatchet(HashRatchet&&) = default;
  HashRatchet& operator=(HashRatchet&&) = default;
  HashRatchet(const HashRatchet&) = default;
  HashRatchet& operator=(const HashRatchet&) = default;

  // The key of the next generation (for sending).
  RatchetKey next(const CipherSuite& suite);
  // The key of `generation` (for receiving). Throws Error(protocol) for a generation
  // already used, too old, or too far ahead.
  RatchetKey get(const CipherSuite& suite, uint32_t generation, const RatchetLimits& limits);

  uint32_t next_generation() const { return next_; }
  void encode(Writer& w) const;
  static HashRatchet decode(Reader& r);

 private:
  RatchetKey derive_current(const CipherSuite& suite);
  void advance(const CipherSuite& suite);

  Bytes secret_;  // secret of generation next_
  uint32_t next_ = 0;
  std::map<uint32_t, RatchetKey> skipped_;
};

// A receiving key taken from a copy of one sender's ratchet. The tree it came from is unchanged
// until SecretTree::consume() takes it, so a message that fails to decrypt or verify costs nothing.
struct StagedKey {
  RatchetKey key;
  uint32_t leaf = 0;
  RatchetType type = RatchetType::application;
  HashRatchet ratchet;  // the sender's ratchet after handing out `key`
};

class SecretTree {
 public:
  SecretTree() = default;
  SecretTree(const CipherSuite& suite, BytesView encryption_secret, uint32_t leaf_count,
             RatchetLimits limits = {});
  ~SecretTree();
  SecretTree(SecretTree&&) = default;
  SecretTree& operator=(SecretTree&&) = default;

  RatchetKey next(uint32_t leaf, RatchetType type);
  // stage() followed by consume().
  RatchetKey get(uint32_t leaf, RatchetType type, uint32_t generation);
  // The key of `generation` without changing the tree; throws as HashRatchet::get does.
  StagedKey stage(uint32_t leaf, RatchetType type, uint32_t generation) const;
  // Makes a staged key used: its generation cannot be taken again.
  void consume(StagedKey& staged);

  uint32_t leaf_count() const { return leaf_count_; }

  // State serialisation (no cipher suite: the owner supplies it on decode).
  void encode(Writer& w) const;
  static SecretTree decode(const CipherSuite& suite, Reader& r, RatchetLimits limits = {});

 private:
  HashRatchet& ratchet(uint32_t leaf, RatchetType type);
  void check_leaf(uint32_t leaf) const;

  const CipherSuite* suite_ = nullptr;
  uint32_t leaf_count_ = 0;
  RatchetLimits limits_;
  std::map<uint32_t, Bytes> nodes_;  // node index -> secret not yet split
  std::map<uint32_t, std::pair<HashRatchet, HashRatchet>> ratchets_;  // leaf -> handshake, application
};

// Sender data key and nonce from a PrivateMessage ciphertext (section 6.3.2).
struct SenderDataKey {
  Bytes key;
  Bytes nonce;
};
SenderDataKey sender_data_key(const CipherSuite& suite, BytesView sender_data_secret, BytesView ciphertext);

}  // namespace mls
