/*
 * Builds direct paths and copaths by stepping parent() from x up to the root of an n-leaf tree.
 */
#include "tree/tree_math.h"

namespace mls::tree_math {

std::vector<NodeIndex> direct_path(NodeIndex x, uint32_t n_leaves) {
  std::vector<NodeIndex> path;
  const NodeIndex r = root(n_leaves);
  if (x == r) return path;
  // The level difference is the path length: for leaf 0 of 4 leaves, root 3 has level 2, giving
  // [1,3].
  path.reserve(level(r) - level(x));
  while (x != r) {
    x = parent(x);
    path.push_back(x);
  }
  return path;
}

std::vector<NodeIndex> copath(NodeIndex x, uint32_t n_leaves) {
  std::vector<NodeIndex> path;
  const NodeIndex r = root(n_leaves);
  path.reserve(level(r) - level(x));
  while (x != r) {
    path.push_back(sibling(x));
    x = parent(x);
  }
  return path;
}

}  // namespace mls::tree_math
