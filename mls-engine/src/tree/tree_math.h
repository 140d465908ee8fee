// Array-tree index arithmetic (RFC 9420 appendix C) over left-balanced binary trees whose leaf
// count is a power of two. Leaves sit at even node indices (leaf i at node 2i), parents at odd ones.
#pragma once

#include <bit>
#include <compare>
#include <cstdint>
#include <vector>

namespace mls {

struct NodeIndex {
  uint32_t value = 0;
  constexpr NodeIndex() = default;
  constexpr explicit NodeIndex(uint32_t v) : value(v) {}
  constexpr bool is_leaf() const { return (value & 1u) == 0; }
  friend constexpr auto operator<=>(NodeIndex, NodeIndex) = default;
};

struct LeafIndex {
  uint32_t value = 0;
  constexpr LeafIndex() = default;
  constexpr explicit LeafIndex(uint32_t v) : value(v) {}
  constexpr NodeIndex node() const { return NodeIndex(value * 2); }
  friend constexpr auto operator<=>(LeafIndex, LeafIndex) = default;
};

// Leaf index of a leaf node index (precondition: node.is_leaf()).
constexpr LeafIndex leaf_of(NodeIndex node) { return LeafIndex(node.value >> 1); }

namespace tree_math {

// Level of a node: 0 for leaves, k for a parent whose subtrees hold 2^(k-1) leaves each.
constexpr uint32_t level(NodeIndex x) { return static_cast<uint32_t>(std::countr_one(x.value)); }

// Number of array slots for a tree with n leaves.
constexpr uint32_t node_width(uint32_t n_leaves) { return n_leaves == 0 ? 0 : 2 * (n_leaves - 1) + 1; }

// Root of a tree with n leaves (n > 0).
constexpr NodeIndex root(uint32_t n_leaves) {
  uint32_t w = node_width(n_leaves);
  return NodeIndex((uint32_t{1} << (std::bit_width(w) - 1)) - 1);
}

// Children of a parent node (precondition: !x.is_leaf()).
constexpr NodeIndex left(NodeIndex x) { return NodeIndex(x.value ^ (uint32_t{1} << (level(x) - 1))); }
constexpr NodeIndex right(NodeIndex x) { return NodeIndex(x.value ^ (uint32_t{3} << (level(x) - 1))); }

// Parent in an unbounded full tree (the caller checks x is not the root of its tree).
constexpr NodeIndex parent(NodeIndex x) {
  uint32_t k = level(x);
  uint32_t b = (x.value >> (k + 1)) & 1u;
  return NodeIndex((x.value | (uint32_t{1} << k)) ^ (b << (k + 1)));
}

constexpr NodeIndex sibling(NodeIndex x) {
  NodeIndex p = parent(x);
  return x < p ? right(p) : left(p);
}

// Leftmost / rightmost node indices covered by the subtree headed at x (inclusive).
constexpr uint32_t subtree_first(NodeIndex x) { return x.value - ((uint32_t{1} << level(x)) - 1); }
constexpr uint32_t subtree_last(NodeIndex x) { return x.value + ((uint32_t{1} << level(x)) - 1); }

// True when node d lies in the subtree headed at a (a itself included).
constexpr bool in_subtree(NodeIndex d, NodeIndex a) {
  return d.value >= subtree_first(a) && d.value <= subtree_last(a);
}

// Lowest node whose subtree contains both x and y.
constexpr NodeIndex common_ancestor(NodeIndex x, NodeIndex y) {
  if (x == y) return x;
  uint32_t lx = level(x) + 1, ly = level(y) + 1;
  if (lx <= ly && (x.value >> ly) == (y.value >> ly)) return y;
  if (ly <= lx && (x.value >> lx) == (y.value >> lx)) return x;
  uint32_t xn = x.value, yn = y.value, k = 0;
  while (xn != yn) {
    xn >>= 1;
    yn >>= 1;
    ++k;
  }
  return NodeIndex((xn << k) + (uint32_t{1} << (k - 1)) - 1);
}

// Direct path of x, from its parent up to the root, in a tree with n leaves.
std::vector<NodeIndex> direct_path(NodeIndex x, uint32_t n_leaves);

// Copath of x: the sibling of x and of every direct-path node below the root, leaf to root.
std::vector<NodeIndex> copath(NodeIndex x, uint32_t n_leaves);

}  // namespace tree_math
}  // namespace mls
