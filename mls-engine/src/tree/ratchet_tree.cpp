/*
 * Stores the ratchet tree as two vectors of shared immutable nodes, with leaves at even node
 * indices and parents at odd ones, plus a flat cache holding one tree hash per node. Mutators swap
 * node pointers and then call invalidate, so the next tree_hash recomputes only the slots that
 * changed. resize_leaves keeps leaves_, parents_, hashes_ and valid_ matched to one width and must
 * run before any index reaches a new slot. Resolutions, original sibling hashes and parent hashes
 * are built on that cache, and validate combines them into the checks made when joining.
 */
#include "tree/ratchet_tree.h"

#include <algorithm>
#include <cstring>

namespace mls {

using namespace tree_math;

bool ParentNode::has_unmerged(LeafIndex leaf) const {
  return std::binary_search(unmerged_leaves.begin(), unmerged_leaves.end(), leaf);
}

void ParentNode::add_unmerged(LeafIndex leaf) {
  auto it = std::lower_bound(unmerged_leaves.begin(), unmerged_leaves.end(), leaf);
  // Inserts only when the leaf is absent, so the list stays strictly increasing with no
  // duplicates: adding 3 to [1,4] gives [1,3,4], and adding 4 leaves it unchanged.
  if (it == unmerged_leaves.end() || *it != leaf) unmerged_leaves.insert(it, leaf);
}

void ParentNode::encode(Writer& w) const {
  w.opaque(encryption_key);
  w.opaque(parent_hash);
  w.vector(unmerged_leaves, [](Writer& w, LeafIndex l) { w.u32(l.value); });
}

ParentNode ParentNode::decode(Reader& r) {
  ParentNode p;
  p.encryption_key = r.opaque_bytes();
  p.parent_hash = r.opaque_bytes();
  r.vector([&](Reader& r) {
    LeafIndex l(r.u32());
    // Enforcing strict increase on decode keeps has_unmerged's binary_search correct; a list such
    // as [2,2] or [3,1] is rejected.
    if (!p.unmerged_leaves.empty() && !(p.unmerged_leaves.back() < l))
      fail(ErrorKind::decode, "unmerged leaves not in increasing order");
    p.unmerged_leaves.push_back(l);
  });
  return p;
}

RatchetTree RatchetTree::with_leaf(const CipherSuite& suite, LeafNode leaf) {
  RatchetTree t(suite);
  t.add_leaf(std::move(leaf));
  return t;
}

RatchetTree RatchetTree::decode(const CipherSuite& suite, BytesView data) {
  return decode_all(data, [&](Reader& r) { return decode(suite, r); });
}

RatchetTree RatchetTree::decode(const CipherSuite& suite, Reader& r) {
  RatchetTree t(suite);
  uint32_t count = 0;
  bool last_blank = true;
  r.vector([&](Reader& r) {
    const NodeIndex n(count);
    // The check runs before the increment, so at most node_width(kMaxTreeLeaves) entries are
    // accepted before anything is allocated for a further one.
    if (count == tree_math::node_width(kMaxTreeLeaves)) fail(ErrorKind::decode, "ratchet tree too large");
    ++count;
    // Every entry, blank or not, appends a slot by parity, so node 2i lands in leaves_[i] and node
    // 2i+1 in parents_[i].
    if (n.is_leaf()) t.leaves_.emplace_back();
    else t.parents_.emplace_back();
    const uint8_t present = r.u8();
    if (present > 1) fail(ErrorKind::decode, "invalid optional presence byte");
    // Only the final entry's blankness matters; it backs the rule that trailing blanks are
    // omitted.
    last_blank = present == 0;
    if (last_blank) return;
    NodeType type;
    type = static_cast<NodeType>(r.u8());
    if (n.is_leaf()) {
      if (type != NodeType::leaf) fail(ErrorKind::decode, "parent node at a leaf position");
      t.leaves_.back() = std::make_shared<const LeafNode>(LeafNode::decode(r));
    } else {
      if (type != NodeType::parent) fail(ErrorKind::decode, "leaf node at a parent position");
      auto p = ParentNode::decode(r);
      // Only subtree membership is checked here; the other unmerged-leaf rules are left to
      // validate().
      for (LeafIndex l : p.unmerged_leaves)
        if (!in_subtree(l.node(), n)) fail(ErrorKind::decode, "unmerged leaf outside the parent's subtree");
      t.parents_.back() = std::make_shared<const ParentNode>(std::move(p));
    }
  });
  if (count == 0) fail(ErrorKind::decode, "empty ratchet tree");
  if (last_blank) fail(ErrorKind::decode, "ratchet tree ends with a blank node");
  // Picks the smallest power-of-two leaf count whose width covers the entries. For 5 entries,
  // widths 1 and 3 are too small and 4 leaves give width 7, so nodes 5 and 6 become blanks.
  // resize_leaves also sizes the hash cache, with every slot invalid.
  uint32_t leaves = 1;
  while (node_width(leaves) < count) leaves *= 2;
  t.resize_leaves(leaves);
  return t;
}

void RatchetTree::encode(Writer& w) const {
  // Trailing blanks are dropped so the output meets decode's last-entry rule; an all-blank tree
  // encodes as an empty vector, which decode rejects.
  uint32_t end = width();
  while (end > 0 && is_blank(NodeIndex(end - 1))) --end;
  size_t start = w.begin_vector();
  for (uint32_t i = 0; i < end; ++i) {
    const NodeIndex n(i);
    if (is_blank(n)) {
      w.u8(0);
      continue;
    }
    w.u8(1);
    if (n.is_leaf()) {
      w.u8(static_cast<uint8_t>(NodeType::leaf));
      // i >> 1 maps a node index to its slot: node 6 is leaves_[3] and node 5 is parents_[2].
      leaves_[i >> 1]->encode(w);
    } else {
      w.u8(static_cast<uint8_t>(NodeType::parent));
      parents_[i >> 1]->encode(w);
    }
  }
  w.end_vector(start);
}

Bytes RatchetTree::encode() const {
  Writer w(512 * leaves_.size() + 16);
  encode(w);
  return w.take();
}

bool RatchetTree::is_blank(NodeIndex n) const {
  const uint32_t i = n.value >> 1;
  return n.is_leaf() ? leaves_[i] == nullptr : parents_[i] == nullptr;
}

const ParentNode* RatchetTree::parent_node(NodeIndex n) const {
  // Returns nullptr for leaf indices and for indices past the array, so any index can be probed.
  if (n.is_leaf() || (n.value >> 1) >= parents_.size()) return nullptr;
  return parents_[n.value >> 1].get();
}

const Bytes* RatchetTree::encryption_key(NodeIndex n) const {
  if (n.is_leaf()) {
    const LeafNode* l = leaf(leaf_of(n));
    return l ? &l->encryption_key : nullptr;
  }
  const ParentNode* p = parent_node(n);
  return p ? &p->encryption_key : nullptr;
}

uint32_t RatchetTree::member_count() const {
  return static_cast<uint32_t>(std::count_if(leaves_.begin(), leaves_.end(), [](const auto& l) { return l != nullptr; }));
}

LeafIndex RatchetTree::first_free_leaf() const {
  for (uint32_t i = 0; i < leaves_.size(); ++i)
    if (!leaves_[i]) return LeafIndex(i);
  // One past the end tells add_leaf to grow the tree.
  return LeafIndex(leaf_count());
}

std::optional<LeafIndex> RatchetTree::find_leaf(const LeafNode& leaf) const {
  for (uint32_t i = 0; i < leaves_.size(); ++i)
    if (leaves_[i] && *leaves_[i] == leaf) return LeafIndex(i);
  return std::nullopt;
}

void RatchetTree::resize_leaves(uint32_t n) {
  leaves_.resize(n);
  parents_.resize(n == 0 ? 0 : n - 1);
  const size_t w = node_width(n);
  hashes_.resize(w * suite_->hash_size());
  valid_.resize(w, 0);
}

void RatchetTree::invalidate(NodeIndex n) {
  const NodeIndex r = root();
  // Clearing stops at the first node that is already invalid, because its ancestors are invalid
  // too. The root check stops the walk before parent() leaves the tree.
  while (valid_[n.value]) {
    valid_[n.value] = 0;
    if (n == r) break;
    n = parent(n);
  }
}

LeafIndex RatchetTree::add_leaf(LeafNode leaf) {
  const LeafIndex i = first_free_leaf();
  if (i.value == leaf_count()) {
    require(leaf_count() < kMaxTreeLeaves, ErrorKind::state, "ratchet tree is full");
    // Doubling goes 0→1, 1→2, 2→4. The new leaf then lands at the old leaf_count, the first leaf
    // of the new right half.
    resize_leaves(leaf_count() == 0 ? 1 : leaf_count() * 2);
  }
  set_leaf(i, std::move(leaf));
  // The path is taken after the resize so it reaches the new root. Parents are shared and
  // immutable, so each one is copied, changed and stored again through set_parent, which also
  // invalidates its hash.
  for (NodeIndex x : direct_path(i.node(), leaf_count())) {
    if (const ParentNode* p = parent_node(x)) {
      ParentNode copy = *p;
      copy.add_unmerged(i);
      set_parent(x, std::move(copy));
    }
  }
  return i;
}

void RatchetTree::set_leaf(LeafIndex i, LeafNode leaf) {
  require(i.value < leaf_count(), ErrorKind::invalid_arg, "leaf index outside the tree");
  leaves_[i.value] = std::make_shared<const LeafNode>(std::move(leaf));
  invalidate(i.node());
}

void RatchetTree::set_parent(NodeIndex n, std::optional<ParentNode> node) {
  require(!n.is_leaf() && n.value < width(), ErrorKind::invalid_arg, "not a parent node of the tree");
  parents_[n.value >> 1] = node ? std::make_shared<const ParentNode>(std::move(*node)) : nullptr;
  invalidate(n);
}

void RatchetTree::update_leaf(LeafIndex i, LeafNode leaf) {
  set_leaf(i, std::move(leaf));
  // After set_leaf has invalidated up to the root, the invalidate calls made while blanking stop
  // at once.
  blank_direct_path(i);
}

void RatchetTree::remove_leaf(LeafIndex i) {
  require(i.value < leaf_count(), ErrorKind::invalid_arg, "leaf index outside the tree");
  leaves_[i.value] = nullptr;
  invalidate(i.node());
  blank_direct_path(i);
  // Truncating after the blanking lets a right half emptied by this removal be dropped.
  truncate();
}

void RatchetTree::blank_direct_path(LeafIndex i) {
  for (NodeIndex x : direct_path(i.node(), leaf_count())) {
    // Blank parents are skipped: blanking them again would not change any hash.
    if (parents_[x.value >> 1]) {
      parents_[x.value >> 1] = nullptr;
      invalidate(x);
    }
  }
}

void RatchetTree::truncate() {
  uint32_t n = leaf_count();
  while (n > 1 && std::all_of(leaves_.begin() + n / 2, leaves_.begin() + n, [](const auto& l) { return !l; })) n /= 2;
  if (n != leaf_count()) resize_leaves(n);
}

// A non-blank parent contributes itself and its unmerged leaves without descending further. A
// blank parent recurses into both children, left first, and a blank leaf contributes nothing.
void RatchetTree::resolve(NodeIndex n, std::vector<NodeIndex>& out) const {
  if (n.is_leaf()) {
    if (leaves_[n.value >> 1]) out.push_back(n);
    return;
  }
  if (const ParentNode* p = parents_[n.value >> 1].get()) {
    out.push_back(n);
    for (LeafIndex l : p->unmerged_leaves) out.push_back(l.node());
    return;
  }
  resolve(left(n), out);
  resolve(right(n), out);
}

std::vector<NodeIndex> RatchetTree::resolution(NodeIndex n, std::span<const LeafIndex> exclude) const {
  std::vector<NodeIndex> out;
  // A node outside the tree yields an empty resolution. `exclude` removes only leaf entries, never
  // parents.
  if (!contains(n)) return out;
  resolve(n, out);
  if (!exclude.empty()) {
    std::erase_if(out, [&](NodeIndex x) {
      return x.is_leaf() && std::find(exclude.begin(), exclude.end(), leaf_of(x)) != exclude.end();
    });
  }
  return out;
}

bool RatchetTree::resolution_empty(NodeIndex n) const {
  // The resolution is empty exactly when every node in the subtree is blank, so scanning the node
  // range avoids building the vector.
  for (uint32_t i = subtree_first(n); i <= subtree_last(n); ++i)
    if (!is_blank(NodeIndex(i))) return false;
  return true;
}

std::vector<NodeIndex> RatchetTree::filtered_direct_path(LeafIndex i) const {
  std::vector<NodeIndex> out;
  const NodeIndex r = root();
  NodeIndex c = i.node();
  // For leaf 0 of 4, parent 1 is kept only if node 2 is non-blank, and root 3 only if some node in
  // 4..6 is non-blank.
  while (c != r) {
    const NodeIndex p = parent(c);
    if (!resolution_empty(sibling(c))) out.push_back(p);
    c = p;
  }
  return out;
}

Bytes RatchetTree::leaf_hash(LeafIndex i, const LeafNode* leaf) const {
  // The hash input is the type byte, the leaf index, a presence byte and the leaf encoding, so
  // equal leaves at different indices hash differently.
  Writer w(leaf ? 512 : 8);
  w.u8(static_cast<uint8_t>(NodeType::leaf));
  w.u32(i.value);
  w.u8(leaf ? 1 : 0);
  if (leaf) leaf->encode(w);
  return suite_->hash(w.bytes());
}

Bytes RatchetTree::parent_node_hash(const ParentNode* node, BytesView l, BytesView r) const {
  Writer w(256);
  w.u8(static_cast<uint8_t>(NodeType::parent));
  w.u8(node ? 1 : 0);
  if (node) node->encode(w);
  w.opaque(l);
  w.opaque(r);
  return suite_->hash(w.bytes());
}

BytesView RatchetTree::cached_hash(NodeIndex n) const {
  const size_t nh = suite_->hash_size();
  uint8_t* slot = hashes_.data() + n.value * nh;
  // Children are filled before their parent, and a parent reads their cached slots directly. The
  // returned view, like those child views, points into hashes_, which only resize_leaves
  // reallocates.
  if (!valid_[n.value]) {
    Bytes h = n.is_leaf() ? leaf_hash(leaf_of(n), leaves_[n.value >> 1].get())
                          : parent_node_hash(parents_[n.value >> 1].get(), cached_hash(left(n)), cached_hash(right(n)));
    std::memcpy(slot, h.data(), nh);
    valid_[n.value] = 1;
  }
  return {slot, nh};
}

Bytes RatchetTree::tree_hash() const {
  require(leaf_count() > 0, ErrorKind::state, "empty ratchet tree");
  return tree_hash(root());
}

Bytes RatchetTree::tree_hash(NodeIndex n) const {
  require(contains(n), ErrorKind::invalid_arg, "node outside the tree");
  auto h = cached_hash(n);
  return Bytes(h.begin(), h.end());
}

Bytes RatchetTree::original_tree_hash(NodeIndex n, std::span<const LeafIndex> exclude) const {
  // When no excluded leaf is under n, the cached hash already is the original hash. Otherwise only
  // the touched path is recomputed, with excluded leaves hashed as blank.
  const bool touched = std::any_of(exclude.begin(), exclude.end(), [&](LeafIndex l) { return in_subtree(l.node(), n); });
  if (!touched) return tree_hash(n);
  if (n.is_leaf()) return leaf_hash(leaf_of(n), nullptr);
  const Bytes l = original_tree_hash(left(n), exclude);
  const Bytes r = original_tree_hash(right(n), exclude);
  const ParentNode* p = parents_[n.value >> 1].get();
  if (!p) return parent_node_hash(nullptr, l, r);
  // The change is made to a copy, so the stored node and its cached hash stay as they are.
  ParentNode copy = *p;
  std::erase_if(copy.unmerged_leaves,
                [&](LeafIndex u) { return std::find(exclude.begin(), exclude.end(), u) != exclude.end(); });
  return parent_node_hash(&copy, l, r);
}

Bytes RatchetTree::parent_hash(NodeIndex p, NodeIndex sibling) const {
  const ParentNode* node = parent_node(p);
  require(node != nullptr, ErrorKind::invalid_arg, "parent hash of a blank node");
  // The input is p's encryption key, p's own parent_hash and the sibling's tree hash with p's
  // unmerged leaves removed.
  Writer w(128);
  w.opaque(node->encryption_key);
  w.opaque(node->parent_hash);
  w.opaque(original_tree_hash(sibling, node->unmerged_leaves));
  return suite_->hash(w.bytes());
}

// The child-side node D whose parent_hash links to p, if exactly one exists.
std::optional<NodeIndex> RatchetTree::parent_hash_source(NodeIndex p) const {
  // p must be non-blank: the parent_hash call below throws otherwise.
  const ParentNode* node = parent_node(p);
  std::optional<NodeIndex> found;
  int matches = 0;
  // Each child is tried in turn as the side holding D, with the other child as the copath sibling
  // in the hash.
  for (const auto& [c, s] : {std::pair{left(p), right(p)}, std::pair{right(p), left(p)}}) {
    const Bytes ph = parent_hash(p, s);
    std::vector<NodeIndex> res = resolution(c);
    std::vector<NodeIndex> unmerged_under_c;
    for (LeafIndex l : node->unmerged_leaves)
      if (in_subtree(l.node(), c)) unmerged_under_c.push_back(l.node());
    for (NodeIndex d : res) {
      const Bytes* field = nullptr;
      if (d.is_leaf()) {
        const LeafNode* l = leaves_[d.value >> 1].get();
        // Only commit-source leaves carry a parent_hash, so other leaves cannot be D.
        if (l->source == LeafNodeSource::commit) field = &l->parent_hash;
      } else {
        field = &parents_[d.value >> 1]->parent_hash;
      }
      if (!field || !equal(*field, ph)) continue;
      std::vector<NodeIndex> rest;
      for (NodeIndex x : res)
        if (x != d) rest.push_back(x);
      std::sort(rest.begin(), rest.end());
      // D qualifies only if the rest of c's resolution is exactly p's unmerged leaves under c.
      // Both lists are in increasing order, so comparing them directly is enough.
      if (rest != unmerged_under_c) continue;
      found = d;
      ++matches;
    }
  }
  // Zero matches and more than one match both count as not parent-hash valid.
  if (matches != 1) return std::nullopt;
  return found;
}

bool RatchetTree::parent_hashes_valid() const {
  // Odd indices visit every parent slot.
  for (uint32_t i = 1; i < width(); i += 2)
    if (parents_[i >> 1] && !parent_hash_source(NodeIndex(i))) return false;
  return true;
}

void RatchetTree::validate(const TreeCheck& check) const {
  require(leaf_count() > 0, ErrorKind::protocol, "empty ratchet tree");
  require(parent_hashes_valid(), ErrorKind::protocol, "ratchet tree has a parent node that is not parent-hash valid");

  // Collects the distinct credential types in use; every member must then support all of them.
  std::vector<uint16_t> credential_types;
  for (const auto& l : leaves_)
    if (l && std::find(credential_types.begin(), credential_types.end(), l->credential.type) == credential_types.end())
      credential_types.push_back(l->credential.type);

  std::vector<const Bytes*> enc_keys, sig_keys;
  for (uint32_t i = 0; i < leaves_.size(); ++i) {
    const LeafNode* l = leaves_[i].get();
    if (!l) continue;
    // expected_source and signature_verified keep their defaults, so each leaf's signature is
    // verified here with its own index. max_lifetime stays 0, so lifetime length has no upper
    // bound.
    LeafNodeCheck lc;
    lc.group_id = check.group_id;
    lc.index = LeafIndex(i);
    lc.clock = check.clock;
    lc.required = check.required;
    lc.group_extensions = check.group_extensions;
    validate_leaf_node(*suite_, *l, lc);
    for (uint16_t t : credential_types)
      require(l->capabilities.supports_credential(t), ErrorKind::protocol,
              "a member does not support a credential type in use");
    enc_keys.push_back(&l->encryption_key);
    sig_keys.push_back(&l->signature_key);
  }

  for (uint32_t j = 0; j < parents_.size(); ++j) {
    const ParentNode* p = parents_[j].get();
    if (!p) continue;
    // Slot j maps back to node 2j+1.
    const NodeIndex pn(2 * j + 1);
    enc_keys.push_back(&p->encryption_key);
    for (LeafIndex u : p->unmerged_leaves) {
      require(in_subtree(u.node(), pn) && leaf(u) != nullptr, ErrorKind::protocol,
              "unmerged leaf is blank or not below its parent");
      // This loop runs only after the check above has placed u under pn, so it ends at pn. Every
      // non-blank parent between them must list u as well.
      for (NodeIndex x = parent(u.node()); x != pn; x = parent(x)) {
        const ParentNode* mid = parent_node(x);
        require(!mid || mid->has_unmerged(u), ErrorKind::protocol,
                "unmerged leaf missing from an intermediate node");
      }
    }
  }

  // Keys are sorted by content and then checked for equal neighbours. A key shared by a leaf and a
  // parent also counts, since enc_keys holds both.
  auto unique = [](std::vector<const Bytes*>& keys) {
    std::sort(keys.begin(), keys.end(), [](const Bytes* a, const Bytes* b) { return *a < *b; });
    return std::adjacent_find(keys.begin(), keys.end(), [](const Bytes* a, const Bytes* b) { return *a == *b; }) ==
           keys.end();
  };
  require(unique(enc_keys), ErrorKind::protocol, "encryption key appears twice in the ratchet tree");
  require(unique(sig_keys), ErrorKind::protocol, "signature key appears twice in the ratchet tree");
}

bool RatchetTree::operator==(const RatchetTree& other) const {
  if (leaf_count() != other.leaf_count()) return false;
  // Equal when the pointers are the same (including both null) or the contents match; the hash
  // cache is not compared.
  auto same = [](const auto& a, const auto& b) { return a == b || (a && b && *a == *b); };
  for (size_t i = 0; i < leaves_.size(); ++i)
    if (!same(leaves_[i], other.leaves_[i])) return false;
  for (size_t i = 0; i < parents_.size(); ++i)
    if (!same(parents_[i], other.parents_[i])) return false;
  return true;
}

}  // namespace mls
