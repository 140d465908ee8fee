/*
 * Applies one add, update or remove proposal to a decoded ratchet tree, then checks the tree hash
 * before, and the encoding and tree hash after.
 */
#include "driver.h"
#include "messages/proposal.h"
#include "tree/ratchet_tree.h"

namespace mls::vectors {
namespace {

void run(const json& tc, Check& check) {
  const CipherSuite& suite = *default_suite(tc["cipher_suite"].get<uint16_t>());
  RatchetTree tree = RatchetTree::decode(suite, hex(tc, "tree_before"));
  check.equal("tree_hash_before", hex(tc, "tree_hash_before"), tree.tree_hash());
  const Proposal proposal = decode_all(hex(tc, "proposal"), [](Reader& r) { return Proposal::decode(r); });
  // Only an update uses the sender index, and it replaces that sender's own leaf; a remove names
  // its target inside the proposal.
  const LeafIndex sender(tc["proposal_sender"].get<uint32_t>());
  if (const Add* add = proposal.get<Add>()) {
    tree.add_leaf(add->key_package.leaf_node);
  } else if (const Update* update = proposal.get<Update>()) {
    tree.update_leaf(sender, update->leaf_node);
  } else if (const Remove* remove = proposal.get<Remove>()) {
    tree.remove_leaf(remove->removed);
  } else {
    // Any other proposal type is reported as a failure, and the after-checks are skipped.
    check.that("proposal is an add, update or remove", false);
    return;
  }
  check.equal("tree_after", hex(tc, "tree_after"), tree.encode());
  check.equal("tree_hash_after", hex(tc, "tree_hash_after"), tree.tree_hash());
}

}  // namespace
MLS_VECTOR_HANDLER("tree-operations", run);
}  // namespace mls::vectors
