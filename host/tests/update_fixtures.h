// Release fixtures signed with Debian's minisign: key-a signs release.tar.gz in both signature forms,
// key-b is another key.
#pragma once

#include <fstream>
#include <iterator>
#include <string>

namespace halvane::test_support {

inline std::string update_fixture(const std::string& name) {
  std::ifstream in(std::string(HALVANE_UPDATE_FIXTURES) + "/" + name, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

}  // namespace halvane::test_support
