/*
 * Checks a decoded ratchet tree against per-node resolutions and tree hashes. It then checks the
 * parent hashes, each non-blank leaf's signature under the group id, full validation and
 * byte-identical re-encoding.
 */
#include "driver.h"
#include "tree/ratchet_tree.h"

namespace mls::vectors {
namespace {

void run(const json& tc, Check& check) {
  const CipherSuite& suite = *default_suite(tc["cipher_suite"].get<uint16_t>());
  const RatchetTree tree = RatchetTree::decode(suite, hex(tc, "tree"));
  const Bytes group_id = hex(tc, "group_id");
  const json& resolutions = tc["resolutions"];
  const json& hashes = tc["tree_hashes"];
  check.that("one resolution per node", resolutions.size() == tree.width());
  check.that("one tree hash per node", hashes.size() == tree.width());
  // The loop is bounded by all three sizes, so a count mismatch already reported above never
  // indexes past the end of a JSON array.
  for (uint32_t i = 0; i < tree.width() && i < resolutions.size() && i < hashes.size(); ++i) {
    std::vector<uint32_t> res;
    for (NodeIndex n : tree.resolution(NodeIndex(i))) res.push_back(n.value);
    check.that("resolution of node " + std::to_string(i), res == resolutions[i].get<std::vector<uint32_t>>());
    check.equal("tree hash of node " + std::to_string(i), from_hex(hashes[i].get<std::string>()),
                tree.tree_hash(NodeIndex(i)));
  }
  check.that("parent hashes valid", tree.parent_hashes_valid());
  for (uint32_t i = 0; i < tree.leaf_count(); ++i)
    if (const LeafNode* leaf = tree.leaf(LeafIndex(i)))
      check.that("signature of leaf " + std::to_string(i), leaf->verify_signature(suite, group_id, LeafIndex(i)));
  TreeCheck tree_check;
  // Validation receives the same group id that the signature checks above use.
  tree_check.group_id = group_id;
  tree.validate(tree_check);
  check.that("re-encodes", equal(tree.encode(), hex(tc, "tree")));
}

}  // namespace
MLS_VECTOR_HANDLER("tree-validation", run);
}  // namespace mls::vectors
