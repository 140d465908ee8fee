#include <gtest/gtest.h>

#include "util.hpp"

using namespace halvane;

// Object names reach SQL only as parameters and never the file system, but a name that could read as a
// path outside its folder is refused anyway, so policies that split names on "/" see what users meant.
TEST(StorageNames, AcceptsFolderPathsAndRefusesTraversalAndControlCharacters) {
  for (const char* ok : {"a", "u1-1700000000000.png", "banners/u1-1.webp", "u1/backgrounds/desktop-1.jpg",
                         "u1/5f0c0c3e-8a44-4b1c-9a57-1a2b3c4d5e6f", "..a", "a..", "a/.b", "émoji 😀.png"})
    EXPECT_TRUE(valid_object_name(ok)) << ok;
  for (const std::string bad : {std::string(""), std::string("/a"), std::string("a/"), std::string("a//b"),
                                std::string(".."), std::string("../a"), std::string("a/../b"), std::string("a/.."),
                                std::string("."), std::string("./a"), std::string("a/./b"), std::string("a\\..\\b"),
                                std::string("a\nb"), std::string("a\x7f"), std::string("a\0b", 3),
                                std::string(1025, 'x')})
    EXPECT_FALSE(valid_object_name(bad)) << bad;
  EXPECT_TRUE(valid_object_name(std::string(1024, 'x')));
}
