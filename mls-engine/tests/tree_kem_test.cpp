/*
 * Drives TreeKEM end to end with real member keys. Group keeps one public tree plus every member's
 * TreeKeys. commit replays a commit as each party would see it: the committer builds and encrypts
 * a path over the tree after removes and adds. Every other member applies the same changes to its
 * own copy and merges the path; each must reach an identical tree and the same commit secret. Each
 * joiner implants the path secret meant for it. The other tests alter paths, ciphertexts, trees
 * and key stores one field at a time and expect merge_path, decrypt_path, validate or consistent
 * to reject them.
 */
#include <gtest/gtest.h>

#include <map>

#include "tree_fixture.h"

namespace mls {
namespace {

using test::make_member;
using test::suite1;
using test::TestMember;

// Leaves are signed for this group id, and validate checks against the same value.
const Bytes kGroupId = to_bytes("tree-kem-group");

// Every member's public tree and private keys, advanced commit by commit the way each member
// would: the committer creates a path, the others merge and decrypt it, joiners implant the path
// secret a Welcome would carry.
struct Group {
  RatchetTree tree{suite1()};
  // Both maps are keyed by leaf value; entries are erased on removal and added for joiners.
  std::map<uint32_t, TestMember> members;
  std::map<uint32_t, TreeKeys> keys;

  // Starts with a single creator at leaf 0, whose keys hold only its leaf private key.
  static Group create() {
    Group g;
    TestMember m = make_member("creator");
    g.tree.add_leaf(m.leaf);
    g.keys.emplace(0, TreeKeys(LeafIndex(0), m.encryption));
    g.members.emplace(0, std::move(m));
    return g;
  }

  // Derived from the tree hash, so two trees that differ also give different contexts to encrypt
  // and decrypt against.
  static Bytes context_for(const RatchetTree& t) { return concat(to_bytes("provisional context "), t.tree_hash()); }

  // Applies removes then adds in a copy of `base`; returns the indices of the added leaves.
  static std::vector<LeafIndex> apply(RatchetTree& t, const std::vector<uint32_t>& removes,
                                      const std::vector<TestMember>& adds) {
    // Removes come first so adds can refill the blanks they leave, the same order every member
    // uses.
    for (uint32_t r : removes) t.remove_leaf(LeafIndex(r));
    std::vector<LeafIndex> added;
    for (const auto& a : adds) added.push_back(t.add_leaf(a.leaf));
    return added;
  }

  // An ASSERT failure inside returns from commit early and leaves the group partly updated.
  void commit(uint32_t sender, const std::vector<uint32_t>& removes = {}, int add_count = 0) {
    std::vector<TestMember> adds;
    for (int i = 0; i < add_count; ++i) adds.push_back(make_member("joiner"));

    // Works on a copy so that receivers can start again from the pre-commit tree.
    RatchetTree next = tree;
    const std::vector<LeafIndex> added = apply(next, removes, adds);
    TreeKeys sender_keys;
    // create_path writes the new path into next and the matching private keys into sender_keys.
    const PathSecrets secrets = create_path(next, sender_keys, LeafIndex(sender), *next.leaf(LeafIndex(sender)),
                                            members.at(sender).signature.priv, kGroupId);
    const Bytes context = context_for(next);
    // The added leaves are passed so that joiners can be told apart from existing members; joiners
    // get their secret by implanting instead.
    const UpdatePath path = encrypt_path(next, secrets, context, added);

    // Removed members are dropped before the loop, so they neither merge nor decrypt.
    for (uint32_t r : removes) {
      keys.erase(r);
      members.erase(r);
    }
    for (auto& [j, k] : keys) {
      if (j == sender) continue;
      // Each receiver rebuilds from the old tree with the same changes. Equality with next then
      // proves that the path alone reproduces the committer's tree.
      RatchetTree theirs = tree;
      apply(theirs, removes, adds);
      merge_path(theirs, LeafIndex(sender), path);
      ASSERT_TRUE(theirs == next) << "member " << j;
      ASSERT_TRUE(path.leaf_node.verify_signature(suite1(), kGroupId, LeafIndex(sender)));
      DecryptedPath d = decrypt_path(theirs, k, LeafIndex(sender), path, context, added);
      ASSERT_EQ(d.commit_secret, secrets.commit_secret) << "member " << j;
    }
    // The sender's keys are replaced wholesale by those create_path produced.
    keys[sender] = std::move(sender_keys);
    for (size_t i = 0; i < added.size(); ++i) {
      const LeafIndex a = added[i];
      TreeKeys k(a, adds[i].encryption);
      const Bytes* secret = secrets.secret_for(a);
      ASSERT_NE(secret, nullptr);
      // A joiner's keys start at its leaf and are given the path secret at the node where its path
      // meets the sender's; from there they must reach the same commit secret.
      EXPECT_EQ(k.implant(next, tree_math::common_ancestor(a.node(), LeafIndex(sender).node()), *secret),
                secrets.commit_secret);
      keys[a.value] = std::move(k);
      members[a.value] = adds[i];
    }
    tree = std::move(next);
    // After each commit, every member's keys must fit the new tree and include the root private
    // key.
    for (const auto& [j, k] : keys) {
      EXPECT_TRUE(k.consistent(tree)) << "member " << j;
      EXPECT_NE(k.private_key(tree.root()), nullptr) << "member " << j;
    }
    TreeCheck check;
    check.group_id = kGroupId;
    EXPECT_NO_THROW(tree.validate(check));
  }

  // A commit without a path: the joiners stay unmerged at every non-blank parent above them.
  void add_only(int count) {
    for (int i = 0; i < count; ++i) {
      TestMember m = make_member("late joiner");
      const LeafIndex a = tree.add_leaf(m.leaf);
      keys[a.value] = TreeKeys(a, m.encryption);
      members[a.value] = std::move(m);
    }
  }
};

TEST(TreeKem, MembersFollowCommitsWithAddsRemovesAndUpdates) {
  Group g = Group::create();
  // Grows to leaves 0 to 4, then each commits once in turn.
  g.commit(0, {}, 4);
  for (uint32_t i = 0; i < 5; ++i) g.commit(i);
  g.commit(3, {}, 5);  // new leaves stay unmerged where the path does not cover them
  // Leaf 9 exists because the commit by leaf 3 added leaves 5 to 9.
  g.commit(9, {2, 7});
  g.add_only(1);  // fills the leftmost blank leaf, unmerged above it
  g.commit(4, {}, 1);
  g.add_only(3);
  g.commit(6);
  // 1 + 4 + 5 - 2 + 1 + 1 + 3 = 13 members.
  EXPECT_EQ(g.tree.member_count(), 13u);
  for (const auto& [j, _] : g.keys) g.commit(j);
}

// With one leaf there is no direct path, no other member and no joiner.
TEST(TreeKem, SingleMemberPathHasNoNodes) {
  Group g = Group::create();
  g.commit(0);
  EXPECT_EQ(g.tree.leaf_count(), 1u);
}

// A six-member group (leaves 0 to 5) where leaf 1 has built a path nobody has merged. before is
// the tree receivers hold, after is the sender's result.
struct PathFixture {
  Group g = Group::create();
  RatchetTree before{suite1()};
  RatchetTree after{suite1()};
  UpdatePath path;
  Bytes context;
  static constexpr uint32_t sender = 1;

  PathFixture() {
    g.commit(0, {}, 5);
    before = g.tree;
    after = g.tree;
    TreeKeys k;
    PathSecrets s = create_path(after, k, LeafIndex(sender), *after.leaf(LeafIndex(sender)),
                                g.members.at(sender).signature.priv, kGroupId);
    context = Group::context_for(after);
    // No joiners, so every other member is a recipient.
    path = encrypt_path(after, s, context, {});
  }
};

TEST(TreeKem, MergeRejectsAlteredPaths) {
  PathFixture f;
  struct Case {
    const char* name;
    std::function<void(UpdatePath&)> alter;
  };
  const Case cases[] = {
      {"missing node", [](UpdatePath& p) { p.nodes.pop_back(); }},
      {"replaced node key", [](UpdatePath& p) { p.nodes[0].encryption_key = suite1().kem_generate().pub; }},
      {"wrong leaf parent hash", [](UpdatePath& p) { p.leaf_node.parent_hash[0] ^= 1; }},
      {"leaf not from a commit", [](UpdatePath& p) { p.leaf_node.source = LeafNodeSource::update; }},
      {"short key", [](UpdatePath& p) { p.nodes[1].encryption_key.pop_back(); }},
      {"repeated key", [](UpdatePath& p) { p.nodes[1].encryption_key = p.nodes[0].encryption_key; }},
      {"key already in the tree",
       [&](UpdatePath& p) { p.nodes[0].encryption_key = *f.before.encryption_key(NodeIndex(4)); }},
  };
  // Each case works on fresh copies; afterwards the unaltered path must merge to exactly the
  // sender's tree.
  for (const auto& c : cases) {
    UpdatePath p = f.path;
    c.alter(p);
    RatchetTree t = f.before;
    EXPECT_THROW(merge_path(t, LeafIndex(PathFixture::sender), p), Error) << c.name;
  }
  RatchetTree t = f.before;
  merge_path(t, LeafIndex(PathFixture::sender), f.path);
  EXPECT_TRUE(t == f.after);
}

TEST(TreeKem, DecryptRejectsBadCiphertextsAndContext) {
  PathFixture f;
  RatchetTree t = f.before;
  merge_path(t, LeafIndex(PathFixture::sender), f.path);
  const uint32_t receiver = 4;  // covered by the root node, whose copath child resolution is {5}
  // Last entry of the path; its first ciphertext is the one leaf 4 decrypts, as the corruption
  // case relies on.
  const size_t top = f.path.nodes.size() - 1;
  struct Case {
    const char* name;
    std::function<void(UpdatePath&, Bytes&)> alter;
  };
  const Case cases[] = {
      {"extra ciphertext", [&](UpdatePath& p, Bytes&) { p.nodes[top].encrypted_path_secret.push_back({}); }},
      {"corrupt ciphertext",
       [&](UpdatePath& p, Bytes&) { p.nodes[top].encrypted_path_secret[0].ciphertext[0] ^= 1; }},
      {"other group context", [](UpdatePath&, Bytes& ctx) { ctx.push_back(0); }},
  };
  for (const auto& c : cases) {
    UpdatePath p = f.path;
    Bytes ctx = f.context;
    c.alter(p, ctx);
    // Each case gets its own copy of leaf 4's keys, so cases cannot affect each other.
    TreeKeys k = f.g.keys.at(receiver);
    EXPECT_THROW(decrypt_path(t, k, LeafIndex(PathFixture::sender), p, ctx, {}), Error) << c.name;
  }
  TreeKeys k = f.g.keys.at(receiver);
  EXPECT_NO_THROW(decrypt_path(t, k, LeafIndex(PathFixture::sender), f.path, f.context, {}));
}

TEST(TreeKem, ValidateRejectsForgedTrees) {
  Group g = Group::create();
  // Leaves 0 to 3 are created. Leaf 1 then removes leaf 3 with a path, and add_only refills leaf 3
  // without one, leaving it unmerged at the root.
  g.commit(0, {}, 3);
  g.commit(1, {3});
  g.add_only(1);  // leaf 3, unmerged at the root
  ASSERT_EQ(g.tree.parent_node(g.tree.root())->unmerged_leaves, std::vector<LeafIndex>{LeafIndex(3)});
  TreeCheck check;
  check.group_id = kGroupId;
  ASSERT_NO_THROW(g.tree.validate(check));

  struct Case {
    const char* name;
    std::function<void(RatchetTree&)> forge;
  };
  // Each case changes only the public tree, and validate must throw whether or not the change was
  // re-signed.
  const Case cases[] = {
      {"parent key swapped",
       [](RatchetTree& t) {
         ParentNode p = *t.parent_node(t.root());
         p.encryption_key = suite1().kem_generate().pub;
         t.set_parent(t.root(), p);
       }},
      {"unmerged leaf dropped",
       [](RatchetTree& t) {
         ParentNode p = *t.parent_node(t.root());
         p.unmerged_leaves.pop_back();
         t.set_parent(t.root(), p);
       }},
      {"leaf changed without signature",
       [](RatchetTree& t) {
         LeafNode l = *t.leaf(LeafIndex(3));
         l.credential.identity = to_bytes("mallory");
         t.set_leaf(LeafIndex(3), l);
       }},
      {"leaf signed for another group",
       [&](RatchetTree& t) {
         LeafNode l = *t.leaf(LeafIndex(1));
         // Signed with the right key but for another group id, so the check against kGroupId
         // fails.
         l.sign(suite1(), g.members.at(1).signature.priv, to_bytes("other"), LeafIndex(1));
         t.set_leaf(LeafIndex(1), l);
       }},
      {"encryption key shared by two leaves",
       [&](RatchetTree& t) {
         LeafNode l = *t.leaf(LeafIndex(3));
         l.encryption_key = t.leaf(LeafIndex(2))->encryption_key;
         // Properly re-signed, so only the shared key itself can cause rejection.
         l.sign(suite1(), g.members.at(3).signature.priv, {}, LeafIndex(3));
         t.set_leaf(LeafIndex(3), l);
       }},
      {"extension missing from capabilities",
       [&](RatchetTree& t) {
         LeafNode l = *t.leaf(LeafIndex(3));
         l.extensions.set(0xff00, to_bytes("x"));
         // Re-signed, so rejection must come from the capabilities not listing this extension
         // type.
         l.sign(suite1(), g.members.at(3).signature.priv, {}, LeafIndex(3));
         t.set_leaf(LeafIndex(3), l);
       }},
  };
  for (const auto& c : cases) {
    // Each forgery applies to a fresh copy of the valid tree.
    RatchetTree t = g.tree;
    c.forge(t);
    EXPECT_THROW(t.validate(check), Error) << c.name;
  }
}

TEST(TreeKem, KeysPruneOnBlankAndSurviveEncoding) {
  Group g = Group::create();
  g.commit(0, {}, 3);
  // Leaf 1's keys after leaf 0's commit, reaching up to the root.
  TreeKeys k = g.keys.at(1);
  Writer w;
  k.encode(w);
  const TreeKeys back = decode_all(w.bytes(), [](Reader& r) { return TreeKeys::decode(r); });
  EXPECT_EQ(back.self(), LeafIndex(1));
  EXPECT_EQ(*back.private_key(g.tree.root()), *k.private_key(g.tree.root()));
  EXPECT_TRUE(back.consistent(g.tree));

  RatchetTree t = g.tree;
  // Updating leaf 3 (node 6) blanks its direct path, nodes 5 and the root 3, so k no longer fits
  // the tree.
  t.update_leaf(LeafIndex(3), make_member("new").leaf);
  EXPECT_FALSE(k.consistent(t));
  // prune drops keys for nodes that are now blank. Root 3 goes, while node 1 and leaf 1's own node
  // 2 are off that path and stay.
  k.prune(t);
  EXPECT_EQ(k.private_key(t.root()), nullptr);
  EXPECT_NE(k.private_key(NodeIndex(1)), nullptr);
  EXPECT_NE(k.private_key(NodeIndex(2)), nullptr);
}

}  // namespace
}  // namespace mls
