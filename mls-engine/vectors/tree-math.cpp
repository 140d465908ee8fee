/*
 * Checks tree arithmetic for one leaf count against the expected node count, the root, and
 * per-node left, right, parent and sibling tables, where -1 stands for absent.
 */
#include "driver.h"
#include "tree/tree_math.h"

namespace mls::vectors {
namespace {

using namespace tree_math;

// Node index or -1 for null.
int64_t expected_at(const json& list, uint32_t i) {
  // Out-of-range and null entries both mean absent, so a short list still passes wherever the
  // computed relation is also absent; for the list [1, null], i = 1 and i = 5 both give -1.
  if (i >= list.size() || list[i].is_null()) return -1;
  return list[i].get<uint32_t>();
}

void run(const json& tc, Check& check) {
  const uint32_t n = tc["n_leaves"].get<uint32_t>();
  check.that("n_nodes", node_width(n) == tc["n_nodes"].get<uint32_t>());
  const NodeIndex r = root(n);
  check.that("root", r.value == tc["root"].get<uint32_t>());
  const uint32_t w = node_width(n);
  for (const char* key : {"left", "right", "parent", "sibling"})
    check.that(std::string(key) + " has n_nodes entries", tc[key].size() == w);
  for (uint32_t i = 0; i < w; ++i) {
    const NodeIndex x(i);
    // Leaves have no children and the root has no parent or sibling, so those cases map to -1
    // instead of calling the functions.
    const int64_t l = x.is_leaf() ? int64_t{-1} : int64_t{left(x).value};
    const int64_t rt = x.is_leaf() ? int64_t{-1} : int64_t{right(x).value};
    const int64_t p = x == r ? int64_t{-1} : int64_t{parent(x).value};
    const int64_t s = x == r ? int64_t{-1} : int64_t{sibling(x).value};
    const std::string at = " of node " + std::to_string(i);
    check.that("left" + at, l == expected_at(tc["left"], i));
    check.that("right" + at, rt == expected_at(tc["right"], i));
    check.that("parent" + at, p == expected_at(tc["parent"], i));
    check.that("sibling" + at, s == expected_at(tc["sibling"], i));
  }
}

}  // namespace
MLS_VECTOR_HANDLER("tree-math", run);
}  // namespace mls::vectors
