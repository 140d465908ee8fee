/*
 * Checks TreeKEM path processing for one test case. Each listed member's private keys are rebuilt
 * from the leaf key and path secrets, then checked against the tree. For every supplied update
 * path, each other member must decrypt the expected path secret and commit secret from the merged
 * tree. Where the sender's private state is known, a fresh path is also created and encrypted, and
 * each other member must merge it into an identical tree and decrypt the same commit secret.
 * Between steps, only the tree hash in the shared group context changes.
 */
#include <map>

#include "driver.h"
#include "schedule/group_context.h"
#include "tree/treekem.h"

namespace mls::vectors {
namespace {

// Private state of one leaf: its tree keys and the signature private key needed to sign a new
// path.
struct Member {
  TreeKeys keys;
  Bytes signature_priv;
};

void run(const json& tc, Check& check) {
  const uint16_t suite_id = tc["cipher_suite"].get<uint16_t>();
  const CipherSuite& suite = *default_suite(suite_id);
  const RatchetTree tree = RatchetTree::decode(suite, hex(tc, "ratchet_tree"));
  GroupContext gc;
  gc.cipher_suite = suite_id;
  gc.group_id = hex(tc, "group_id");
  gc.epoch = tc["epoch"].get<uint64_t>();
  gc.confirmed_transcript_hash = hex(tc, "confirmed_transcript_hash");

  std::map<uint32_t, Member> members;
  for (const json& lp : tc["leaves_private"]) {
    const LeafIndex index(lp["index"].get<uint32_t>());
    const Bytes enc_priv = hex(lp, "encryption_priv");
    // The public half is derived from the private encryption key instead of being read from the
    // test case.
    Member m{TreeKeys(index, KeyPair{enc_priv, suite.kem_public_key(enc_priv)}), hex(lp, "signature_priv")};
    for (const json& ps : lp["path_secrets"])
      m.keys.set(NodeIndex(ps["node"].get<uint32_t>()), TreeKeys::node_key_pair(suite, hex(ps, "path_secret")));
    check.that("private state of leaf " + std::to_string(index.value) + " matches the tree", m.keys.consistent(tree));
    members.emplace(index.value, std::move(m));
  }

  for (const json& up : tc["update_paths"]) {
    const LeafIndex sender(up["sender"].get<uint32_t>());
    const std::string at = "path from " + std::to_string(sender.value) + ": ";
    const UpdatePath path = decode_all(hex(up, "update_path"), [](Reader& r) { return UpdatePath::decode(r); });
    const Bytes commit_secret = hex(up, "commit_secret");

    // Each path is merged into its own copy, so every update path starts from the same original
    // tree.
    RatchetTree merged = tree;
    merge_path(merged, sender, path);
    check.that(at + "leaf signature", path.leaf_node.verify_signature(suite, gc.group_id, sender));
    check.equal(at + "tree_hash_after", hex(up, "tree_hash_after"), merged.tree_hash());
    // The context must carry the merged tree's hash, because decryption uses the encoded context.
    gc.tree_hash = merged.tree_hash();
    const Bytes context = gc.encoded();
    for (const auto& [j, member] : members) {
      if (j == sender.value) continue;
      // This is a copy, so one path's decryption leaves the stored keys unchanged for the next
      // path.
      TreeKeys keys = member.keys;
      DecryptedPath d = decrypt_path(merged, keys, sender, path, context, {});
      // path_secrets is indexed by the leaf index j.
      check.equal(at + "path secret of leaf " + std::to_string(j), from_hex(up["path_secrets"][j].get<std::string>()),
                  d.path_secret);
      check.equal(at + "commit secret at leaf " + std::to_string(j), commit_secret, d.commit_secret);
      check.that(at + "keys of leaf " + std::to_string(j) + " consistent", keys.consistent(merged));
    }

    // A fresh path from the same sender must be processable by every other member.
    auto sender_member = members.find(sender.value);
    // Without the sender's private state, no fresh path can be signed.
    if (sender_member == members.end()) continue;
    RatchetTree created = tree;
    TreeKeys sender_keys;
    PathSecrets secrets = create_path(created, sender_keys, sender, *tree.leaf(sender),
                                      sender_member->second.signature_priv, gc.group_id);
    check.that(at + "new path parent hashes valid", created.parent_hashes_valid());
    check.that(at + "sender keys consistent", sender_keys.consistent(created));
    gc.tree_hash = created.tree_hash();
    const Bytes new_context = gc.encoded();
    const UpdatePath new_path = encrypt_path(created, secrets, new_context, {});
    for (const auto& [j, member] : members) {
      if (j == sender.value) continue;
      RatchetTree theirs = tree;
      merge_path(theirs, sender, new_path);
      check.that(at + "new path merges to the sender's tree at leaf " + std::to_string(j), theirs == created);
      TreeKeys keys = member.keys;
      DecryptedPath d = decrypt_path(theirs, keys, sender, new_path, new_context, {});
      check.equal(at + "new commit secret at leaf " + std::to_string(j), secrets.commit_secret, d.commit_secret);
    }
  }
}

}  // namespace
MLS_VECTOR_HANDLER("treekem", run);
}  // namespace mls::vectors
