/*
 * Exercises the ratchet tree's membership edits, hashing and wire format, using members from a
 * shared test fixture. Adds, removals and updates are checked for which leaves and parents they
 * fill, blank or truncate. After each mutation, every cached node hash is compared with the hash
 * from a freshly decoded copy. Further cases cover the filtered direct path on a sparse tree, the
 * exact encoding with trailing blanks left out, rejection of malformed encodings, and the hash of
 * a subtree with given leaves struck out.
 */
#include <gtest/gtest.h>

#include "tree_fixture.h"

namespace mls {
namespace {

using test::make_member;
using test::suite1;

// Unwraps node indices so that whole paths compare as plain integer vectors.
std::vector<uint32_t> raw(const std::vector<NodeIndex>& v) {
  std::vector<uint32_t> out;
  for (auto n : v) out.push_back(n.value);
  return out;
}

// A fresh decode has an empty hash cache: every node hash must agree with the cached tree's.
void expect_hashes_fresh(const RatchetTree& tree) {
  // The encode/decode round trip drops any cached hashes, so a mismatch at node i means a mutation
  // left that node's cached hash stale.
  const RatchetTree fresh = RatchetTree::decode(suite1(), tree.encode());
  ASSERT_EQ(fresh.width(), tree.width());
  for (uint32_t i = 0; i < tree.width(); ++i)
    ASSERT_EQ(fresh.tree_hash(NodeIndex(i)), tree.tree_hash(NodeIndex(i))) << "node " << i;
}

ParentNode parent_with_key(const std::string& tag) {
  // Each call draws a new KEM key pair, so every parent made here gets a distinct public key, and
  // its unmerged-leaf list starts empty.
  return ParentNode{suite1().kem_generate().pub, to_bytes(tag), {}};
}

TEST(RatchetTree, AddFillsLeftmostBlankAndRecordsUnmerged) {
  RatchetTree t = RatchetTree::with_leaf(suite1(), make_member("a").leaf);
  EXPECT_EQ(t.add_leaf(make_member("b").leaf), LeafIndex(1));
  EXPECT_EQ(t.add_leaf(make_member("c").leaf), LeafIndex(2));
  // Three members round the leaf count up to the next power of two, 4.
  EXPECT_EQ(t.leaf_count(), 4u);
  t.set_parent(NodeIndex(3), parent_with_key("root"));
  // Hashing now fills the cache, so the later add must invalidate it for expect_hashes_fresh to
  // pass.
  t.tree_hash();  // warm the cache before mutating
  EXPECT_EQ(t.add_leaf(make_member("d").leaf), LeafIndex(3));
  // Leaf 3 joins under the non-blank root 3, so the root lists it as unmerged.
  EXPECT_EQ(t.parent_node(NodeIndex(3))->unmerged_leaves, std::vector<LeafIndex>{LeafIndex(3)});
  // The root's resolution is the root itself, followed by its unmerged leaf 3 at node 6.
  EXPECT_EQ(raw(t.resolution(NodeIndex(3))), (std::vector<uint32_t>{3, 6}));
  expect_hashes_fresh(t);

  // Leaf 1 is node 2, whose direct path 1, 3 includes the root.
  t.remove_leaf(LeafIndex(1));
  EXPECT_EQ(t.first_free_leaf(), LeafIndex(1));
  EXPECT_TRUE(t.is_blank(NodeIndex(3)));  // root blanked with the removed leaf's path
  // The freed slot is reused before any new slot is appended.
  EXPECT_EQ(t.add_leaf(make_member("e").leaf), LeafIndex(1));
  EXPECT_EQ(t.member_count(), 4u);
  expect_hashes_fresh(t);
}

TEST(RatchetTree, RemoveTruncatesTrailingBlankHalves) {
  RatchetTree t(suite1());
  for (int i = 0; i < 5; ++i) t.add_leaf(make_member("m" + std::to_string(i)).leaf);
  // Five members need eight leaf slots.
  EXPECT_EQ(t.leaf_count(), 8u);
  t.tree_hash();
  // Leaf 4 is the only member in the right half, so removing it empties that half and the tree
  // shrinks to four leaves.
  t.remove_leaf(LeafIndex(4));
  EXPECT_EQ(t.leaf_count(), 4u);
  expect_hashes_fresh(t);
  t.remove_leaf(LeafIndex(1));  // not rightmost: no truncation
  EXPECT_EQ(t.leaf_count(), 4u);
  t.remove_leaf(LeafIndex(3));
  // Only leaf 0 then remains, so the tree shrinks down to a single node.
  t.remove_leaf(LeafIndex(2));
  EXPECT_EQ(t.leaf_count(), 1u);
  EXPECT_EQ(t.width(), 1u);
  expect_hashes_fresh(t);
}

TEST(RatchetTree, UpdateBlanksDirectPath) {
  RatchetTree t(suite1());
  for (int i = 0; i < 4; ++i) t.add_leaf(make_member("m" + std::to_string(i)).leaf);
  // Parents 1, 3 and 5 are set; leaf 2 is node 4, whose direct path is 5, 3.
  for (uint32_t n : {1u, 3u, 5u}) t.set_parent(NodeIndex(n), parent_with_key("p"));
  const Bytes before = t.tree_hash();
  t.update_leaf(LeafIndex(2), make_member("m2'").leaf);
  EXPECT_FALSE(t.is_blank(NodeIndex(1)));
  EXPECT_TRUE(t.is_blank(NodeIndex(3)));
  EXPECT_TRUE(t.is_blank(NodeIndex(5)));
  // Blanking the path and replacing the leaf must both show up in the root hash.
  EXPECT_NE(before, t.tree_hash());
  expect_hashes_fresh(t);
}

TEST(RatchetTree, FilteredDirectPathSkipsEmptyCopathSubtrees) {
  // Figure 11 of the protocol document: members A B _ _ E F G _, parents T X Y W set.
  RatchetTree t(suite1());
  for (int i = 0; i < 8; ++i) t.add_leaf(make_member("m" + std::to_string(i)).leaf);
  // Leaf 6 is still in the right half after leaf 7 is removed, so the tree is not truncated and
  // keeps eight leaves.
  for (uint32_t i : {2u, 3u, 7u}) t.remove_leaf(LeafIndex(i));
  EXPECT_EQ(t.leaf_count(), 8u);
  // Leaf 0's copath is 2, 5, 11; node 5 covers only the blank leaves 2 and 3, so the matching path
  // node 3 is dropped.
  EXPECT_EQ(raw(t.filtered_direct_path(LeafIndex(0))), (std::vector<uint32_t>{1, 7}));
  // Every copath node of leaf 4 (10, 13, 3) covers a member, so the full path 9, 11, 7 is kept.
  EXPECT_EQ(raw(t.filtered_direct_path(LeafIndex(4))), (std::vector<uint32_t>{9, 11, 7}));
  // Leaf 6's sibling is the blank leaf 7 at node 14, so node 13 is dropped.
  EXPECT_EQ(raw(t.filtered_direct_path(LeafIndex(6))), (std::vector<uint32_t>{11, 7}));
}

TEST(RatchetTree, EncodeOmitsTrailingBlanksAndRoundTrips) {
  RatchetTree t(suite1());
  std::vector<LeafNode> leaves;
  for (int i = 0; i < 3; ++i) leaves.push_back(make_member("m" + std::to_string(i)).leaf);
  for (const auto& l : leaves) t.add_leaf(l);
  ASSERT_EQ(t.leaf_count(), 4u);
  // Nodes 0..4 only: leaf, blank, leaf, blank, leaf (nodes 5 and 6 are trailing blanks).
  Writer w;
  // Builds the expected bytes by hand: each present leaf is the bytes 1, 1 followed by its
  // encoding, and the blank parents 1 and 3 are each a single 0 byte.
  size_t start = w.begin_vector();
  for (int i = 0; i < 3; ++i) {
    w.raw(Bytes{1, 1});
    leaves[i].encode(w);
    if (i < 2) w.u8(0);
  }
  w.end_vector(start);
  EXPECT_EQ(t.encode(), w.bytes());
  const RatchetTree back = RatchetTree::decode(suite1(), w.bytes());
  EXPECT_EQ(back.leaf_count(), 4u);
  // Decoding restores the four-leaf shape, although only five of the seven nodes were on the wire.
  EXPECT_TRUE(back == t);
}

TEST(RatchetTree, DecodeRejectsMalformedTrees) {
  const Bytes leaf = make_member("a").leaf.encode();
  auto tree_of = [](std::initializer_list<Bytes> entries) {
    Writer w;
    size_t start = w.begin_vector();
    for (const auto& e : entries) w.raw(e);
    w.end_vector(start);
    return w.take();
  };
  // Presence byte 1 and node type 1 come before the leaf's encoding.
  const Bytes leaf_entry = concat(Bytes{1, 1}, leaf);
  auto parent_entry = [](std::vector<uint32_t> unmerged) {
    // A parent whose key is 32 bytes of 7s; entries built from it carry presence byte 1 and node
    // type 2.
    ParentNode p{Bytes(32, 7), {}, {}};
    for (uint32_t u : unmerged) p.unmerged_leaves.push_back(LeafIndex(u));
    Writer w;
    w.u8(1);
    w.u8(2);
    p.encode(w);
    return w.take();
  };
  struct Case {
    const char* name;
    Bytes wire;
  };
  // Each case differs from a valid tree in the one way its name gives: a parent at index 0, a leaf
  // at index 1, a type byte other than 1 or 2, or node 1's unmerged list being descending or
  // naming leaf 2, which lies outside node 1's leaves 0 and 1.
  const Case cases[] = {
      {"empty", tree_of({})},
      {"trailing blank", tree_of({leaf_entry, Bytes{0}})},
      {"bad presence byte", tree_of({Bytes{2}})},
      {"parent at a leaf slot", tree_of({parent_entry({})})},
      {"leaf at a parent slot", tree_of({leaf_entry, leaf_entry})},
      {"unknown node type", tree_of({Bytes{1, 9}})},
      {"unmerged out of order", tree_of({leaf_entry, parent_entry({1, 0}), leaf_entry})},
      {"unmerged outside subtree", tree_of({leaf_entry, parent_entry({2}), leaf_entry})},
  };
  for (const auto& c : cases) EXPECT_THROW(RatchetTree::decode(suite1(), c.wire), Error) << c.name;

  // A tree with more entries than the largest allowed tree has nodes must be refused.
  Writer huge;
  const size_t start = huge.begin_vector();
  for (uint32_t i = 0; i < tree_math::node_width(kMaxTreeLeaves); ++i) huge.u8(0);
  huge.raw(leaf_entry);
  huge.end_vector(start);
  EXPECT_THROW(RatchetTree::decode(suite1(), huge.bytes()), Error) << "more leaves than kMaxTreeLeaves";
  // The two-leaf tree whose root lists leaf 1 as unmerged is accepted, so each case above fails
  // only because of its one defect.
  EXPECT_NO_THROW(RatchetTree::decode(suite1(), tree_of({leaf_entry, parent_entry({1}), leaf_entry})));
}

TEST(RatchetTree, OriginalTreeHashStrikesExcludedLeaves) {
  RatchetTree t(suite1());
  for (int i = 0; i < 4; ++i) t.add_leaf(make_member("m" + std::to_string(i)).leaf);
  ParentNode p = parent_with_key("p");
  p.unmerged_leaves = {LeafIndex(3)};
  // Node 5 is the parent of leaves 2 and 3.
  t.set_parent(NodeIndex(5), p);
  const LeafIndex excluded[] = {LeafIndex(3)};

  // The same subtree with leaf 3 blanked and struck from node 5's unmerged list.
  RatchetTree manual = t;
  // Removing leaf 3 also blanks its direct path 5, 3, so node 5 is set again afterwards, this time
  // without the unmerged entry.
  manual.remove_leaf(LeafIndex(3));
  p.unmerged_leaves.clear();
  manual.set_parent(NodeIndex(5), p);

  EXPECT_EQ(t.original_tree_hash(NodeIndex(5), excluded), manual.tree_hash(NodeIndex(5)));
  // Striking the leaf must actually change node 5's hash.
  EXPECT_NE(t.original_tree_hash(NodeIndex(5), excluded), t.tree_hash(NodeIndex(5)));
  // Node 1 covers only leaves 0 and 1, so excluding leaf 3 leaves its hash unchanged.
  EXPECT_EQ(t.original_tree_hash(NodeIndex(1), excluded), t.tree_hash(NodeIndex(1)));
}

}  // namespace
}  // namespace mls
