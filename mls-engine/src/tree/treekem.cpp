/*
 * Runs the TreeKEM update path for both sides of a commit. The committer calls create_path, then
 * encrypt_path. create_path draws a random path secret, chains it up its filtered direct path and
 * installs a derived key pair and parent hash at each node. encrypt_path encrypts each secret to
 * the resolution of that node's copath child. A receiver calls merge_path to check and merge the
 * path's public keys and parent hashes, then decrypt_path to decrypt the one secret covering its
 * leaf and re-derive every key above it through TreeKeys::implant. Both second halves read keys
 * from the tree their first half updated, so that order is required.
 */
#include "tree/treekem.h"

#include <algorithm>

#include "crypto/labeled.h"

namespace mls {

using namespace tree_math;

namespace {

// Shared by encrypt_path and decrypt_path, so the encryption label is the same on both sides.
constexpr std::string_view kUpdatePathLabel = "UpdatePathNode";

// Child of filtered-path node p that is not above the sender's leaf.
NodeIndex copath_child(NodeIndex p, LeafIndex sender) {
  // Whichever child of p holds the sender's leaf lies on the direct path; the other is the copath
  // child, whose resolution receives the secret for p.
  const NodeIndex l = left(p);
  return in_subtree(sender.node(), l) ? right(p) : l;
}

// Writes parent hashes top-down along the sender's filtered direct path (whose nodes already carry
// their new keys) and returns the parent hash the sender's leaf must carry.
Bytes link_parent_hashes(RatchetTree& tree, LeafIndex sender, const std::vector<NodeIndex>& path) {
  Bytes ph;
  // Walks from the top of the path down; `i-- > 0` counts an unsigned index down without wrapping.
  // ph starts empty, so the topmost node gets an empty parent hash, and an empty path returns an
  // empty hash.
  for (size_t i = path.size(); i-- > 0;) {
    // Dereferenced unchecked: every node of path must already be non-blank, which both callers
    // ensure by calling set_parent on it first.
    ParentNode node = *tree.parent_node(path[i]);
    node.parent_hash = std::move(ph);
    tree.set_parent(path[i], std::move(node));
    // Hashed only after its own parent_hash is written back; the result becomes the parent_hash of
    // the next lower node, and after the lowest node it is the value the leaf carries.
    ph = tree.parent_hash(path[i], copath_child(path[i], sender));
  }
  return ph;
}

}  // namespace

void UpdatePathNode::encode(Writer& w) const {
  w.opaque(encryption_key);
  w.vector(encrypted_path_secret, [](Writer& w, const hpke::Ciphertext& c) { c.encode(w); });
}

UpdatePathNode UpdatePathNode::decode(Reader& r) {
  UpdatePathNode n;
  n.encryption_key = r.opaque_bytes();
  r.vector([&](Reader& r) { n.encrypted_path_secret.push_back(hpke::Ciphertext::decode(r)); });
  return n;
}

void UpdatePath::encode(Writer& w) const {
  leaf_node.encode(w);
  w.vector(nodes, [](Writer& w, const UpdatePathNode& n) { n.encode(w); });
}

UpdatePath UpdatePath::decode(Reader& r) {
  UpdatePath p;
  p.leaf_node = LeafNode::decode(r);
  r.vector([&](Reader& r) { p.nodes.push_back(UpdatePathNode::decode(r)); });
  return p;
}

TreeKeys::TreeKeys(LeafIndex self, KeyPair leaf) : self_(self) { set(self.node(), std::move(leaf)); }

TreeKeys::~TreeKeys() {
  for (auto& e : entries_) secure_zero(e.priv);
}

const Bytes* TreeKeys::private_key(NodeIndex n) const {
  // The binary search relies on entries_ staying sorted by node. The returned pointer points into
  // entries_ and is invalidated by set, erase, prune or assignment.
  auto it = std::lower_bound(entries_.begin(), entries_.end(), n, [](const Entry& e, NodeIndex n) { return e.node < n; });
  return it != entries_.end() && it->node == n ? &it->priv : nullptr;
}

const Bytes* TreeKeys::public_key(NodeIndex n) const {
  auto it = std::lower_bound(entries_.begin(), entries_.end(), n, [](const Entry& e, NodeIndex n) { return e.node < n; });
  return it != entries_.end() && it->node == n ? &it->pub : nullptr;
}

void TreeKeys::set(NodeIndex n, KeyPair pair) {
  auto it = std::lower_bound(entries_.begin(), entries_.end(), n, [](const Entry& e, NodeIndex n) { return e.node < n; });
  // An existing entry is overwritten in place after its old private key is wiped. Otherwise the
  // entry is inserted at the lower_bound position, which keeps the vector sorted.
  if (it != entries_.end() && it->node == n) {
    secure_zero(it->priv);
    it->priv = std::move(pair.priv);
    it->pub = std::move(pair.pub);
  } else {
    entries_.insert(it, Entry{n, std::move(pair.priv), std::move(pair.pub)});
  }
}

// Erasing a node that holds no key does nothing.
void TreeKeys::erase(NodeIndex n) {
  auto it = std::lower_bound(entries_.begin(), entries_.end(), n, [](const Entry& e, NodeIndex n) { return e.node < n; });
  if (it != entries_.end() && it->node == n) {
    secure_zero(it->priv);
    entries_.erase(it);
  }
}

KeyPair TreeKeys::node_key_pair(const CipherSuite& suite, BytesView path_secret) {
  // The intermediate node secret only seeds key derivation and is wiped as soon as the pair
  // exists.
  Bytes node_secret = derive_secret(suite, path_secret, "node");
  KeyPair kp = hpke::derive_key_pair(suite, node_secret);
  secure_zero(node_secret);
  return kp;
}

Bytes TreeKeys::implant(const RatchetTree& tree, NodeIndex start, BytesView path_secret) {
  const CipherSuite& suite = tree.suite();
  require(tree.contains(start), ErrorKind::protocol, "path secret for a node outside the tree");
  // An owned copy, so each step can wipe the secret it replaces without touching the caller's
  // buffer.
  Bytes secret(path_secret.begin(), path_secret.end());
  const NodeIndex r = tree.root();
  NodeIndex n = start;
  // Each pass derives and checks the key at n, advances the secret one step, then climbs past
  // blank parents. If start is the root, only its key is set, and the return value is one
  // derivation of path_secret.
  for (;;) {
    KeyPair kp = node_key_pair(suite, secret);
    const Bytes* pub = tree.encryption_key(n);
    // A blank node (no key) or a different public key rejects the secret.
    require(pub != nullptr && *pub == kp.pub, ErrorKind::protocol, "path secret does not match the tree's public key");
    set(n, std::move(kp));
    Bytes next = derive_secret(suite, secret, "path");
    secure_zero(secret);
    secret = std::move(next);
    // The root test comes before moving up, so the walk ends at the root even when the root itself
    // is blank.
    do {
      if (n == r) return secret;
      n = parent(n);
    } while (tree.is_blank(n));
  }
}

void TreeKeys::prune(const RatchetTree& tree) {
  // The private key is wiped before the entry is removed.
  std::erase_if(entries_, [&](Entry& e) {
    const Bytes* pub = tree.contains(e.node) ? tree.encryption_key(e.node) : nullptr;
    if (pub && *pub == e.pub) return false;
    secure_zero(e.priv);
    return true;
  });
}

bool TreeKeys::consistent(const RatchetTree& tree) const {
  // Applies prune's test without changing anything; an empty key set counts as consistent.
  return std::all_of(entries_.begin(), entries_.end(), [&](const Entry& e) {
    const Bytes* pub = tree.contains(e.node) ? tree.encryption_key(e.node) : nullptr;
    return pub && *pub == e.pub;
  });
}

void TreeKeys::encode(Writer& w) const {
  // Private keys are written as they are, entry by entry in node order.
  w.u32(self_.value);
  w.vector(entries_, [](Writer& w, const Entry& e) {
    w.u32(e.node.value);
    w.opaque(e.priv);
    w.opaque(e.pub);
  });
}

TreeKeys TreeKeys::decode(Reader& r) {
  TreeKeys k;
  k.self_ = LeafIndex(r.u32());
  r.vector([&](Reader& r) {
    Entry e;
    e.node = NodeIndex(r.u32());
    e.priv = r.opaque_bytes();
    e.pub = r.opaque_bytes();
    // Node indices must strictly increase, which rejects duplicates and unsorted input so the
    // binary searches stay valid.
    if (!k.entries_.empty() && !(k.entries_.back().node < e.node)) fail(ErrorKind::decode, "tree keys out of order");
    k.entries_.push_back(std::move(e));
  });
  return k;
}

PathSecrets::~PathSecrets() {
  for (auto& s : secrets) secure_zero(s);
  secure_zero(commit_secret);
}

const Bytes* PathSecrets::secret_for(LeafIndex leaf) const {
  // Finds the lowest node above both leaves by a linear search; nullptr means that ancestor is not
  // on the sender's filtered path.
  const NodeIndex a = common_ancestor(leaf.node(), sender.node());
  for (size_t i = 0; i < nodes.size(); ++i)
    if (nodes[i] == a) return &secrets[i];
  return nullptr;
}

DecryptedPath::~DecryptedPath() {
  secure_zero(path_secret);
  secure_zero(commit_secret);
}

PathSecrets create_path(RatchetTree& tree, TreeKeys& keys, LeafIndex sender, LeafNode leaf, BytesView signature_priv,
                        BytesView group_id) {
  const CipherSuite& suite = tree.suite();
  require(sender.value < tree.leaf_count(), ErrorKind::invalid_arg, "sender outside the tree");

  PathSecrets out;
  out.sender = sender;
  // These nodes get new keys and, in the same order, the entries of out.secrets.
  out.nodes = tree.filtered_direct_path(sender);
  tree.blank_direct_path(sender);

  // A new key set starting from a freshly generated leaf key. The caller's keys are replaced only
  // at the end, so a throw before then leaves them unchanged.
  TreeKeys fresh(sender, suite.kem_generate());
  leaf.encryption_key = *fresh.public_key(sender.node());

  // Example with two nodes: s0 (random) goes to nodes[0], s1 = derive(s0, "path") to nodes[1], and
  // s2 = derive(s1, "path") becomes the commit secret.
  Bytes secret = suite.random_bytes(suite.hash_size());
  for (NodeIndex n : out.nodes) {
    KeyPair kp = TreeKeys::node_key_pair(suite, secret);
    // Other fields stay empty; parent hashes are linked only once every node has its new key.
    tree.set_parent(n, ParentNode{kp.pub, {}, {}});
    fresh.set(n, std::move(kp));
    Bytes next = derive_secret(suite, secret, "path");
    out.secrets.push_back(std::move(secret));
    secret = std::move(next);
  }
  // With no filtered nodes the random secret was never used, so the commit secret is one
  // derivation of it; otherwise secret is already the step past the top node.
  out.commit_secret = out.nodes.empty() ? derive_secret(suite, secret, "path") : std::move(secret);
  secure_zero(secret);

  // Source, lifetime and parent hash are all fixed before sign runs over the finished leaf.
  leaf.source = LeafNodeSource::commit;
  leaf.lifetime = {};
  leaf.parent_hash = link_parent_hashes(tree, sender, out.nodes);
  leaf.sign(suite, signature_priv, group_id, sender);
  tree.set_leaf(sender, std::move(leaf));
  keys = std::move(fresh);
  return out;
}

UpdatePath encrypt_path(const RatchetTree& tree, const PathSecrets& secrets, BytesView group_context,
                        std::span<const LeafIndex> exclude) {
  const CipherSuite& suite = tree.suite();
  // Reads the leaf create_path installed, so this must run on the tree create_path updated.
  const LeafNode* leaf = tree.leaf(secrets.sender);
  require(leaf != nullptr, ErrorKind::state, "sender leaf is blank");
  UpdatePath path;
  path.leaf_node = *leaf;
  path.nodes.reserve(secrets.nodes.size());
  for (size_t i = 0; i < secrets.nodes.size(); ++i) {
    const NodeIndex n = secrets.nodes[i];
    UpdatePathNode node;
    node.encryption_key = *tree.encryption_key(n);
    // Ciphertexts follow resolution order. decrypt_path pairs them with its own resolution by
    // position, so both sides need the same exclude list.
    for (NodeIndex r : tree.resolution(copath_child(n, secrets.sender), exclude))
      node.encrypted_path_secret.push_back(
          encrypt_with_label(suite, *tree.encryption_key(r), kUpdatePathLabel, group_context, secrets.secrets[i]));
    path.nodes.push_back(std::move(node));
  }
  return path;
}

void merge_path(RatchetTree& tree, LeafIndex sender, const UpdatePath& path) {
  const CipherSuite& suite = tree.suite();
  require(sender.value < tree.leaf_count(), ErrorKind::protocol, "update path sender outside the tree");
  const std::vector<NodeIndex> filtered = tree.filtered_direct_path(sender);
  require(path.nodes.size() == filtered.size(), ErrorKind::protocol,
          "update path length differs from the sender's filtered direct path");
  require(path.leaf_node.source == LeafNodeSource::commit, ErrorKind::protocol, "update path leaf source is not commit");

  // Every key in the path must be new to the tree and distinct from the path's other keys.
  std::vector<const Bytes*> fresh{&path.leaf_node.encryption_key};
  // The leaf key comes first, then one key per path node.
  for (const auto& n : path.nodes) fresh.push_back(&n.encryption_key);
  for (const Bytes* k : fresh)
    require(k->size() == suite.kem_public_size(), ErrorKind::protocol, "update path key has the wrong size");
  // Every pair is compared: n path nodes give (n+1)n/2 comparisons.
  for (size_t i = 0; i < fresh.size(); ++i)
    for (size_t j = 0; j < i; ++j)
      require(*fresh[i] != *fresh[j], ErrorKind::protocol, "update path repeats a public key");
  // Every index below the width is checked, leaves and parents alike; blank nodes have no key. All
  // these checks run before the tree is touched.
  for (uint32_t i = 0; i < tree.width(); ++i) {
    const Bytes* k = tree.encryption_key(NodeIndex(i));
    if (!k) continue;
    for (const Bytes* f : fresh)
      require(*k != *f, ErrorKind::protocol, "update path reuses a public key of the tree");
  }

  // Same steps as create_path (blank, install keys, link hashes), so both sides compute the same
  // chain.
  tree.blank_direct_path(sender);
  for (size_t i = 0; i < filtered.size(); ++i) tree.set_parent(filtered[i], ParentNode{path.nodes[i].encryption_key, {}, {}});
  const Bytes ph = link_parent_hashes(tree, sender, filtered);
  // The hash signed into the sender's leaf must equal the one derived from the merged keys.
  require(equal(ph, path.leaf_node.parent_hash), ErrorKind::protocol, "update path parent hash mismatch");
  tree.set_leaf(sender, path.leaf_node);
}

DecryptedPath decrypt_path(const RatchetTree& tree, TreeKeys& keys, LeafIndex sender, const UpdatePath& path,
                           BytesView group_context, std::span<const LeafIndex> exclude) {
  const CipherSuite& suite = tree.suite();
  const LeafIndex me = keys.self();
  // The committer already holds its secrets from create_path.
  require(me != sender, ErrorKind::invalid_arg, "cannot decrypt one's own update path");
  const std::vector<NodeIndex> filtered = tree.filtered_direct_path(sender);
  require(path.nodes.size() == filtered.size(), ErrorKind::protocol,
          "update path length differs from the sender's filtered direct path");

  // i becomes the lowest filtered node whose subtree holds this member; since the lengths match,
  // it also selects path.nodes[i].
  size_t i = 0;
  while (i < filtered.size() && !in_subtree(me.node(), filtered[i])) ++i;
  require(i < filtered.size(), ErrorKind::protocol, "update path does not cover this member");

  // Pruning against the merged tree drops keys for nodes the path replaced, so the search below
  // finds only keys matching the tree.
  keys.prune(tree);
  const std::vector<NodeIndex> res = tree.resolution(copath_child(filtered[i], sender), exclude);
  const auto& cts = path.nodes[i].encrypted_path_secret;
  require(cts.size() == res.size(), ErrorKind::protocol, "update path node has the wrong number of ciphertexts");
  // j is the first resolution node this member has a private key for; it indexes both res and cts
  // because encrypt_path wrote one ciphertext per resolution node, in order.
  size_t j = 0;
  while (j < res.size() && keys.private_key(res[j]) == nullptr) ++j;
  require(j < res.size(), ErrorKind::state, "no private key for the update path");

  DecryptedPath out;
  out.node = filtered[i];
  out.path_secret =
      decrypt_with_label(suite, *keys.private_key(res[j]), kUpdatePathLabel, group_context, cts[j].kem_output,
                         cts[j].ciphertext, *keys.public_key(res[j]));
  // implant stores the key at filtered[i] and every non-blank node above it, checks each against
  // the merged tree, and returns the commit secret.
  out.commit_secret = keys.implant(tree, filtered[i], out.path_secret);
  return out;
}

}  // namespace mls
