/*
 * Keeps per-sender hash ratchets and the tree of secrets they grow from. A SecretTree starts with
 * the encryption secret at the root. It splits a node into its left and right children only when a
 * leaf below it is first requested, then zeroes and erases the parent. A leaf's secret becomes a
 * handshake ratchet and an application ratchet, kept in ratchets_. stage() works on copies and
 * leaves the tree unchanged; consume() swaps the advanced ratchet in. A receiver therefore commits
 * a generation only after its message checks out.
 */
#include "schedule/secret_tree.h"

#include <optional>

#include "crypto/labeled.h"

namespace mls {
namespace {

// Counts trailing one bits, which gives a node's level in the array layout. Leaves are even and at
// level 0; 1 and 5 are at level 1; 3 is at level 2.
uint32_t level(uint32_t x) {
  uint32_t k = 0;
  while ((x >> k) & 1) ++k;
  return k;
}

// width is the node count 2(n-1)+1, and the root is 2^k-1 for the largest k with 2^k <= width. For
// 3 leaves: width 5, k 2, root 3. For 1 leaf: width 1, k 0, root 0. Zero leaves would underflow,
// and both the constructor and decode reject them.
uint32_t root_of(uint32_t leaf_count) {
  uint32_t width = 2 * (leaf_count - 1) + 1;
  uint32_t k = 0;
  while ((1u << (k + 1)) <= width) ++k;
  return (1u << k) - 1;
}

void wipe_key(RatchetKey& k) {
  secure_zero(k.key);
  secure_zero(k.nonce);
}

}  // namespace

HashRatchet::~HashRatchet() {
  secure_zero(secret_);
  for (auto& [_, k] : skipped_) wipe_key(k);
}

RatchetKey HashRatchet::derive_current(const CipherSuite& suite) {
  return RatchetKey{next_, derive_tree_secret(suite, secret_, "key", next_, suite.aead_key_size()),
                    derive_tree_secret(suite, secret_, "nonce", next_, suite.aead_nonce_size())};
}

void HashRatchet::advance(const CipherSuite& suite) {
  // Stops at UINT32_MAX so next_ cannot wrap to 0 and hand out an old generation again.
  if (next_ == UINT32_MAX) fail(ErrorKind::protocol, "ratchet generation limit reached");
  Bytes next = derive_tree_secret(suite, secret_, "secret", next_, suite.hash_size());
  secure_zero(secret_);
  secret_ = std::move(next);
  ++next_;
}

RatchetKey HashRatchet::next(const CipherSuite& suite) {
  RatchetKey k = derive_current(suite);
  advance(suite);
  return k;
}

RatchetKey HashRatchet::get(const CipherSuite& suite, uint32_t generation, const RatchetLimits& limits) {
  // A past generation can be served only from skipped_ and is erased once returned, so each such
  // key is given out at most once.
  if (generation < next_) {
    auto it = skipped_.find(generation);
    if (it == skipped_.end()) fail(ErrorKind::protocol, "key of this generation was already used or has expired");
    RatchetKey k = std::move(it->second);
    skipped_.erase(it);
    return k;
  }
  // Here generation >= next_, so the subtraction cannot underflow. With next_ 10 and a limit of
  // 1024, generation 1034 passes and 1035 throws.
  if (generation - next_ > limits.max_forward_distance)
    fail(ErrorKind::protocol, "generation too far ahead of the ratchet");
  // Keeps the key of every generation jumped over for late messages. For example, next_ 3 and
  // generation 6 store keys 3, 4 and 5, and next() then returns 6.
  while (next_ < generation) {
    RatchetKey skipped = derive_current(suite);
    skipped_.emplace(next_, std::move(skipped));
    advance(suite);
  }
  // skipped_ is ordered by generation, so trimming from begin() drops the oldest keys until at
  // most out_of_order_window remain.
  while (skipped_.size() > limits.out_of_order_window) {
    wipe_key(skipped_.begin()->second);
    skipped_.erase(skipped_.begin());
  }
  return next(suite);
}

void HashRatchet::encode(Writer& w) const {
  w.opaque(secret_);
  w.u32(next_);
  w.vector(skipped_, [](Writer& w, const auto& entry) {
    w.u32(entry.first);
    w.opaque(entry.second.key);
    w.opaque(entry.second.nonce);
  });
}

HashRatchet HashRatchet::decode(Reader& r) {
  HashRatchet h(r.opaque_bytes());
  h.next_ = r.u32();
  r.vector([&](Reader& in) {
    RatchetKey k;
    k.generation = in.u32();
    k.key = in.opaque_bytes();
    k.nonce = in.opaque_bytes();
    // A stored key at or above next_ would clash with one the ratchet still derives.
    if (k.generation >= h.next_) fail(ErrorKind::decode, "skipped key ahead of its ratchet");
    uint32_t g = k.generation;
    h.skipped_.emplace(g, std::move(k));
  });
  return h;
}

SecretTree::SecretTree(const CipherSuite& suite, BytesView encryption_secret, uint32_t leaf_count,
                       RatchetLimits limits)
    : suite_(&suite), leaf_count_(leaf_count), limits_(limits) {
  if (leaf_count == 0) fail(ErrorKind::invalid_arg, "secret tree needs at least one leaf");
  nodes_.emplace(root_of(leaf_count), Bytes(encryption_secret.begin(), encryption_secret.end()));
}

SecretTree::~SecretTree() {
  for (auto& [_, s] : nodes_) secure_zero(s);
}

void SecretTree::check_leaf(uint32_t leaf) const {
  if (!suite_) fail(ErrorKind::state, "secret tree not initialised");
  if (leaf >= leaf_count_) fail(ErrorKind::protocol, "leaf index outside the secret tree");
}

HashRatchet& SecretTree::ratchet(uint32_t leaf, RatchetType type) {
  check_leaf(leaf);
  auto found = ratchets_.find(leaf);
  if (found == ratchets_.end()) {
    // Walk down from the root, splitting every stored secret on the way.
    const uint32_t target = 2 * leaf;
    uint32_t x = root_of(leaf_count_);
    while (x != target) {
      uint32_t k = level(x);
      // The children of node x at level k. For example, x = 3 at level 2 gives left 1 and right 5.
      // Leaf i is node 2i.
      uint32_t left = x ^ (1u << (k - 1)), right = x ^ (3u << (k - 1));
      // Both children are written before x is erased, so the sibling's secret stays available for
      // later leaves. A node that is already split is passed over.
      if (auto it = nodes_.find(x); it != nodes_.end()) {
        nodes_[left] = expand_with_label(*suite_, it->second, "tree", as_view("left"), suite_->hash_size());
        nodes_[right] = expand_with_label(*suite_, it->second, "tree", as_view("right"), suite_->hash_size());
        secure_zero(it->second);
        nodes_.erase(x);
      }
      x = target < x ? left : right;
    }
    auto it = nodes_.find(target);
    if (it == nodes_.end()) fail(ErrorKind::state, "secret tree leaf secret missing");
    Bytes hs = expand_with_label(*suite_, it->second, "handshake", {}, suite_->hash_size());
    Bytes app = expand_with_label(*suite_, it->second, "application", {}, suite_->hash_size());
    // Once both ratchet secrets exist the leaf secret is wiped, so from now on this leaf is served
    // only from ratchets_.
    secure_zero(it->second);
    nodes_.erase(it);
    found = ratchets_.emplace(leaf, std::make_pair(HashRatchet(std::move(hs)), HashRatchet(std::move(app)))).first;
  }
  return type == RatchetType::handshake ? found->second.first : found->second.second;
}

RatchetKey SecretTree::next(uint32_t leaf, RatchetType type) { return ratchet(leaf, type).next(*suite_); }

RatchetKey SecretTree::get(uint32_t leaf, RatchetType type, uint32_t generation) {
  StagedKey staged = stage(leaf, type, generation);
  consume(staged);
  return std::move(staged.key);
}

StagedKey SecretTree::stage(uint32_t leaf, RatchetType type, uint32_t generation) const {
  check_leaf(leaf);
  StagedKey s;
  s.leaf = leaf;
  s.type = type;
  if (auto found = ratchets_.find(leaf); found != ratchets_.end()) {
    // s.ratchet is a copy, so advancing it in get() below leaves the stored ratchet untouched.
    s.ratchet = type == RatchetType::handshake ? found->second.first : found->second.second;
  } else {
    // Derive the leaf secret from the one stored node above it, leaving the stored nodes as they are.
    const uint32_t target = 2 * leaf;
    uint32_t x = root_of(leaf_count_);
    std::optional<Bytes> secret;
    while (true) {
      // The first stored node met on the way down is the starting secret. Each later step derives
      // the child toward target and wipes the parent copy.
      if (!secret)
        if (auto it = nodes_.find(x); it != nodes_.end()) secret = it->second;
      if (x == target) break;
      const uint32_t k = level(x);
      const uint32_t left = x ^ (1u << (k - 1)), right = x ^ (3u << (k - 1));
      x = target < x ? left : right;
      if (secret) {
        Bytes child = expand_with_label(*suite_, *secret, "tree", as_view(x == left ? "left" : "right"), suite_->hash_size());
        secure_zero(*secret);
        secret = std::move(child);
      }
    }
    if (!secret) fail(ErrorKind::state, "secret tree leaf secret missing");
    s.ratchet = HashRatchet(expand_with_label(*suite_, *secret, type == RatchetType::handshake ? "handshake" : "application",
                                              {}, suite_->hash_size()));
    secure_zero(*secret);
  }
  s.key = s.ratchet.get(*suite_, generation, limits_);
  return s;
}

// ratchet() builds the leaf's ratchets if stage() only derived a copy. The staged ratchet, already
// past the handed-out generation, then replaces the stored one. Consume a StagedKey before staging
// another key for the same ratchet, or the older copy replaces the newer state.
void SecretTree::consume(StagedKey& staged) {
  // The replaced ratchet goes to `staged`, whose destructor wipes it.
  std::swap(ratchet(staged.leaf, staged.type), staged.ratchet);
}

void SecretTree::encode(Writer& w) const {
  w.u32(leaf_count_);
  w.vector(nodes_, [](Writer& w, const auto& n) {
    w.u32(n.first);
    w.opaque(n.second);
  });
  w.vector(ratchets_, [](Writer& w, const auto& r) {
    w.u32(r.first);
    r.second.first.encode(w);
    r.second.second.encode(w);
  });
}

SecretTree SecretTree::decode(const CipherSuite& suite, Reader& r, RatchetLimits limits) {
  SecretTree t;
  t.suite_ = &suite;
  t.limits_ = limits;
  t.leaf_count_ = r.u32();
  if (t.leaf_count_ == 0) fail(ErrorKind::decode, "secret tree without leaves");
  r.vector([&](Reader& in) {
    uint32_t node = in.u32();
    t.nodes_[node] = in.opaque_bytes();
  });
  r.vector([&](Reader& in) {
    uint32_t leaf = in.u32();
    if (leaf >= t.leaf_count_) fail(ErrorKind::decode, "ratchet leaf outside the secret tree");
    HashRatchet hs = HashRatchet::decode(in);
    HashRatchet app = HashRatchet::decode(in);
    t.ratchets_.emplace(leaf, std::make_pair(std::move(hs), std::move(app)));
  });
  return t;
}

SenderDataKey sender_data_key(const CipherSuite& suite, BytesView sender_data_secret, BytesView ciphertext) {
  // The sample is the first hash_size() bytes of the ciphertext, or all of it when shorter. A
  // 20-byte ciphertext under a 32-byte hash gives a 20-byte sample.
  BytesView sample = ciphertext.subspan(0, std::min(ciphertext.size(), suite.hash_size()));
  return SenderDataKey{expand_with_label(suite, sender_data_secret, "key", sample, suite.aead_key_size()),
                       expand_with_label(suite, sender_data_secret, "nonce", sample, suite.aead_nonce_size())};
}

}  // namespace mls
