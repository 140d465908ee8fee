/*
 * Checks the index arithmetic of the array-packed binary tree, where leaves sit at even node
 * indices and parents at odd ones. Most checks use hand-worked values for an eight-leaf tree; the
 * last one compares common_ancestor with a brute-force search over every node pair of a 32-leaf
 * tree.
 */
#include <gtest/gtest.h>

#include "tree/tree_math.h"

namespace mls {
namespace {

using namespace tree_math;

// Unwraps node indices so that whole paths compare as plain integer vectors in EXPECT_EQ.
std::vector<uint32_t> raw(const std::vector<NodeIndex>& v) {
  std::vector<uint32_t> out;
  for (auto n : v) out.push_back(n.value);
  return out;
}

TEST(TreeMath, EightLeafShape) {
  // Eight leaves give 2*8-1 = 15 nodes, and the root 7 sits at level 3 with children 3 and 11.
  EXPECT_EQ(node_width(8), 15u);
  EXPECT_EQ(root(8), NodeIndex(7));
  EXPECT_EQ(root(1), NodeIndex(0));
  EXPECT_EQ(level(NodeIndex(7)), 3u);
  EXPECT_EQ(left(NodeIndex(7)), NodeIndex(3));
  EXPECT_EQ(right(NodeIndex(7)), NodeIndex(11));
  EXPECT_EQ(parent(NodeIndex(8)), NodeIndex(9));
  EXPECT_EQ(sibling(NodeIndex(11)), NodeIndex(3));
  // Node 11 spans nodes 8 through 14, so node 12 lies inside it and node 6 does not.
  EXPECT_EQ(subtree_first(NodeIndex(11)), 8u);
  EXPECT_EQ(subtree_last(NodeIndex(11)), 14u);
  EXPECT_TRUE(in_subtree(NodeIndex(12), NodeIndex(11)));
  EXPECT_FALSE(in_subtree(NodeIndex(6), NodeIndex(11)));
}

// Paths of figure 11 of the protocol document: A=leaf 0, E=leaf 4, G=leaf 6.
TEST(TreeMath, DirectPathAndCopath) {
  // Leaf 0 is node 0, and its copath holds the sibling of each node on the way up: 2, 5, 11.
  EXPECT_EQ(raw(direct_path(LeafIndex(0).node(), 8)), (std::vector<uint32_t>{1, 3, 7}));
  EXPECT_EQ(raw(copath(LeafIndex(0).node(), 8)), (std::vector<uint32_t>{2, 5, 11}));
  // Leaf 6 is node 12, which climbs through 13, 11, 7 with siblings 14, 9, 3.
  EXPECT_EQ(raw(direct_path(LeafIndex(6).node(), 8)), (std::vector<uint32_t>{13, 11, 7}));
  EXPECT_EQ(raw(copath(LeafIndex(6).node(), 8)), (std::vector<uint32_t>{14, 9, 3}));
  // A one-leaf tree and the root both have nothing above them, so both lists are empty.
  EXPECT_TRUE(direct_path(NodeIndex(0), 1).empty());
  EXPECT_TRUE(copath(NodeIndex(7), 8).empty());
}

TEST(TreeMath, CommonAncestorMatchesPathIntersection) {
  const uint32_t n = 32;
  for (uint32_t x = 0; x < node_width(n); ++x) {
    for (uint32_t y = 0; y < node_width(n); ++y) {
      auto px = direct_path(NodeIndex(x), n);
      // Each path includes its own start, so when one node is under the other the expected
      // ancestor is that node itself.
      px.insert(px.begin(), NodeIndex(x));
      auto py = direct_path(NodeIndex(y), n);
      py.insert(py.begin(), NodeIndex(y));
      NodeIndex expected = root(n);
      for (auto a : px) {
        bool shared = false;
        // The first node on x's path that also lies on y's path is the lowest shared ancestor.
        for (auto b : py) shared |= a == b;
        if (shared) {
          expected = a;
          break;
        }
      }
      ASSERT_EQ(common_ancestor(NodeIndex(x), NodeIndex(y)), expected) << x << "," << y;
    }
  }
}

}  // namespace
}  // namespace mls
