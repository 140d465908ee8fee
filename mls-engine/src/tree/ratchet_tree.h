// The ratchet tree (RFC 9420 sections 4, 7.1, 7.7-7.9, 12.4.3.3): an array of optional leaf and
// parent nodes with cached tree hashes, resolutions, parent hashes and validation.
#pragma once

#include <memory>
#include <optional>
#include <span>

#include "codec/codec.h"
#include "crypto/suite.h"
#include "tree/leaf_node.h"
#include "tree/tree_math.h"

namespace mls {

struct ParentNode {
  Bytes encryption_key;
  Bytes parent_hash;
  std::vector<LeafIndex> unmerged_leaves;  // strictly increasing

  bool has_unmerged(LeafIndex leaf) const;
  void add_unmerged(LeafIndex leaf);  // keeps the order

  void encode(Writer& w) const;
  static ParentNode decode(Reader& r);
  bool operator==(const ParentNode&) const = default;
};

enum class NodeType : uint8_t { leaf = 1, parent = 2 };

// Largest tree accepted or built: bounds what a hostile ratchet_tree can make us allocate.
inline constexpr uint32_t kMaxTreeLeaves = 1u << 16;

// What validate() checks the leaves against besides their signatures.
struct TreeCheck {
  BytesView group_id;
  const Clock* clock = nullptr;  // lifetimes of key_package leaves, when set
  const RequiredCapabilities* required = nullptr;
  std::span<const uint16_t> group_extensions;
};

// Nodes are shared immutable objects, so copying a tree (to stage a commit) copies pointers and the
// hash cache, not leaf contents. The hash cache makes const methods unsafe to call concurrently.
class RatchetTree {
 public:
  explicit RatchetTree(const CipherSuite& suite) : suite_(&suite) {}

  // A one-member tree holding `leaf` at index 0.
  static RatchetTree with_leaf(const CipherSuite& suite, LeafNode leaf);

  // optional<Node> ratchet_tree<V>: the last entry must be non-blank, node kinds must match their
  // positions, and the tree is padded with blanks to a full width.
  static RatchetTree decode(const CipherSuite& suite, Reader& r);
  static RatchetTree decode(const CipherSuite& suite, BytesView data);
  // Without trailing blank nodes.
  void encode(Writer& w) const;
  Bytes encode() const;

  const CipherSuite& suite() const { return *suite_; }
  uint32_t leaf_count() const { return static_cast<uint32_t>(leaves_.size()); }
  uint32_t width() const { return tree_math::node_width(leaf_count()); }
  NodeIndex root() const { return tree_math::root(leaf_count()); }
  bool contains(NodeIndex n) const { return n.value < width(); }

  bool is_blank(NodeIndex n) const;
  const LeafNode* leaf(LeafIndex i) const { return i.value < leaves_.size() ? leaves_[i.value].get() : nullptr; }
  const ParentNode* parent_node(NodeIndex n) const;
  // Encryption key of a non-blank node, nullptr for a blank one.
  const Bytes* encryption_key(NodeIndex n) const;

  uint32_t member_count() const;
  // Leftmost blank leaf, or leaf_count() when every leaf is occupied.
  LeafIndex first_free_leaf() const;
  // Leaf whose contents equal `leaf` (a joiner finding itself).
  std::optional<LeafIndex> find_leaf(const LeafNode& leaf) const;

  // Add proposal: the leftmost blank leaf (extending the tree when full), recorded as unmerged at
  // every non-blank parent above it.
  LeafIndex add_leaf(LeafNode leaf);
  // Update proposal: replace the leaf and blank its direct path.
  void update_leaf(LeafIndex i, LeafNode leaf);
  // Remove proposal: blank the leaf and its direct path, then truncate.
  void remove_leaf(LeafIndex i);
  // Replace a leaf without touching other nodes.
  void set_leaf(LeafIndex i, LeafNode leaf);
  void set_parent(NodeIndex n, std::optional<ParentNode> node);
  void blank_direct_path(LeafIndex i);
  // Drop the right half while it holds no non-blank leaf.
  void truncate();

  // Resolution of a node, leaving out the leaves in `exclude` (sorted or not).
  std::vector<NodeIndex> resolution(NodeIndex n, std::span<const LeafIndex> exclude = {}) const;
  bool resolution_empty(NodeIndex n) const;
  // Direct path of a leaf without the nodes whose copath child has an empty resolution.
  std::vector<NodeIndex> filtered_direct_path(LeafIndex i) const;

  Bytes tree_hash() const;  // of the root; an empty tree has no hash
  Bytes tree_hash(NodeIndex n) const;
  // Tree hash of the subtree under n with the leaves in `exclude` blanked and struck from every
  // unmerged_leaves list (the original sibling tree hash of section 7.9).
  Bytes original_tree_hash(NodeIndex n, std::span<const LeafIndex> exclude) const;
  // Parent hash of non-blank parent p whose copath child is `sibling`.
  Bytes parent_hash(NodeIndex p, NodeIndex sibling) const;

  // Top-down check that every non-blank parent is parent-hash valid (section 7.9.2).
  bool parent_hashes_valid() const;
  // The checks of section 12.4.3.1 on joining: parent hashes, every leaf (section 7.3), unmerged
  // leaves, uniqueness of encryption and signature keys. Throws Error(protocol).
  void validate(const TreeCheck& check) const;

  bool operator==(const RatchetTree& other) const;

 private:
  void resize_leaves(uint32_t n);
  void invalidate(NodeIndex n);
  BytesView cached_hash(NodeIndex n) const;
  Bytes leaf_hash(LeafIndex i, const LeafNode* leaf) const;
  Bytes parent_node_hash(const ParentNode* node, BytesView left, BytesView right) const;
  void resolve(NodeIndex n, std::vector<NodeIndex>& out) const;
  std::optional<NodeIndex> parent_hash_source(NodeIndex p) const;

  const CipherSuite* suite_;
  std::vector<std::shared_ptr<const LeafNode>> leaves_;     // leaf i at node 2i
  std::vector<std::shared_ptr<const ParentNode>> parents_;  // parent at node 2i+1
  // Tree hash per node, hash_size() bytes each; valid_[n] says whether slot n is current. An
  // invalid node has only invalid ancestors.
  mutable Bytes hashes_;
  mutable std::vector<uint8_t> valid_;
};

}  // namespace mls
