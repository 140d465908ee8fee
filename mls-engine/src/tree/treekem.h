// TreeKEM (RFC 9420 sections 7.4-7.6): update paths, path secrets and the private keys a member
// holds for the nodes above its leaf.
#pragma once

#include <span>

#include "hpke/hpke.h"
#include "tree/ratchet_tree.h"

namespace mls {

struct UpdatePathNode {
  Bytes encryption_key;
  std::vector<hpke::Ciphertext> encrypted_path_secret;

  void encode(Writer& w) const;
  static UpdatePathNode decode(Reader& r);
  bool operator==(const UpdatePathNode&) const = default;
};

struct UpdatePath {
  LeafNode leaf_node;
  std::vector<UpdatePathNode> nodes;

  void encode(Writer& w) const;
  static UpdatePath decode(Reader& r);
  bool operator==(const UpdatePath&) const = default;
};

// Private HPKE keys one member knows: its own leaf and some nodes on its direct path. Secrets are
// wiped when dropped.
class TreeKeys {
 public:
  TreeKeys() = default;
  TreeKeys(LeafIndex self, KeyPair leaf);
  TreeKeys(const TreeKeys&) = default;
  TreeKeys(TreeKeys&&) = default;
  TreeKeys& operator=(const TreeKeys&) = default;
  TreeKeys& operator=(TreeKeys&&) = default;
  ~TreeKeys();

  LeafIndex self() const { return self_; }
  void set_self(LeafIndex self) { self_ = self; }
  const Bytes* private_key(NodeIndex n) const;
  const Bytes* public_key(NodeIndex n) const;
  void set(NodeIndex n, KeyPair pair);
  void erase(NodeIndex n);

  // Node key pair of a path secret: KEM.DeriveKeyPair(DeriveSecret(path_secret, "node")).
  static KeyPair node_key_pair(const CipherSuite& suite, BytesView path_secret);

  // Sets the key of `start` from `path_secret`, then walks up the non-blank nodes of its direct path
  // deriving the next path secret for each. Every derived public key must match the tree's
  // (Error(protocol) otherwise). Returns the path secret one step past the last node, which is the
  // commit secret when `start` is on the committer's filtered direct path.
  Bytes implant(const RatchetTree& tree, NodeIndex start, BytesView path_secret);

  // Forgets keys for nodes that are blank, outside the tree or hold another public key now.
  void prune(const RatchetTree& tree);
  // True when every key held matches a non-blank node with the same public key.
  bool consistent(const RatchetTree& tree) const;

  void encode(Writer& w) const;
  static TreeKeys decode(Reader& r);

 private:
  struct Entry {
    NodeIndex node;
    Bytes priv;
    Bytes pub;
  };
  LeafIndex self_;
  std::vector<Entry> entries_;  // sorted by node
};

// Path secrets of a committer for its filtered direct path, bottom to top.
struct PathSecrets {
  LeafIndex sender;
  std::vector<NodeIndex> nodes;
  std::vector<Bytes> secrets;
  Bytes commit_secret;

  PathSecrets() = default;
  PathSecrets(const PathSecrets&) = default;
  PathSecrets(PathSecrets&&) = default;
  PathSecrets& operator=(const PathSecrets&) = default;
  PathSecrets& operator=(PathSecrets&&) = default;
  ~PathSecrets();

  // Path secret for a joiner at `leaf`: the one at the lowest node shared by both direct paths.
  const Bytes* secret_for(LeafIndex leaf) const;
};

// Committer, first half: replaces the sender's leaf with `leaf` (given a fresh encryption key,
// source commit and its parent hash, then signed), blanks the direct path and installs new node
// keys with their parent hashes on the filtered direct path. `keys` becomes the sender's keys for
// the new tree. Afterwards tree.tree_hash() is the provisional tree hash.
PathSecrets create_path(RatchetTree& tree, TreeKeys& keys, LeafIndex sender, LeafNode leaf, BytesView signature_priv,
                        BytesView group_id);

// Committer, second half: encrypts each path secret to the resolution of the copath child, leaving
// out the leaves in `exclude` (members added by the same commit).
UpdatePath encrypt_path(const RatchetTree& tree, const PathSecrets& secrets, BytesView group_context,
                        std::span<const LeafIndex> exclude);

// Receiver, first half: checks the shape of `path` against the tree and that none of its keys is
// already in the tree, merges it (leaf, blanks, new keys, parent hashes) and checks the parent
// hash that the leaf signs. Leaf node validation (signature, capabilities) is the caller's.
void merge_path(RatchetTree& tree, LeafIndex sender, const UpdatePath& path);

struct DecryptedPath {
  NodeIndex node;    // lowest node of the path that covers the receiver
  Bytes path_secret; // decrypted there
  Bytes commit_secret;
  ~DecryptedPath();
};

// Receiver, second half, on the merged tree: decrypts the path secret meant for `keys.self()`,
// derives and checks the keys above it, drops outdated keys and stores the new ones.
DecryptedPath decrypt_path(const RatchetTree& tree, TreeKeys& keys, LeafIndex sender, const UpdatePath& path,
                           BytesView group_context, std::span<const LeafIndex> exclude);

}  // namespace mls
