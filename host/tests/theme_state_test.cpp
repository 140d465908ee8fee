/*
 * Tests DesktopThemeState, a lock-guarded theme string that reads "default" until written and
 * stores any text unchecked. If an update callback throws, the state is poisoned: reads then
 * return "default" and writes return false. The last test runs two writer and two reader threads
 * and checks that readers only ever see a value from the written set.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>
#include <vector>

#include "core/theme_state.h"

namespace halvane {
namespace {

TEST(DesktopThemeState, StartsAtDefaultAndStoresAnyText) {
  DesktopThemeState state;
  EXPECT_EQ(state.read(), "default");
  for (const char* theme : {"clear", "native_frosted", "Native_Frosted ", "", "ünïcode"}) {
    ASSERT_TRUE(state.write(theme));
    EXPECT_EQ(state.read(), theme);
  }
}

TEST(DesktopThemeState, AWriterFailingUnderTheLockPoisonsIt) {
  DesktopThemeState state;
  ASSERT_TRUE(state.write("synthwave"));
  // The callback changes the value and then throws; the half-written text must never be read back.
  EXPECT_THROW(state.update([](std::string& v) {
    v = "half-written";
    throw std::runtime_error("writer failed");
  }), std::runtime_error);
  EXPECT_TRUE(state.poisoned());
  EXPECT_EQ(state.read(), "default");  // readers fall back
  EXPECT_FALSE(state.write("clear"));  // writers report the failure
  EXPECT_EQ(state.read(), "default");
}

TEST(DesktopThemeState, ConcurrentWritersAndReadersSeeWholeValues) {
  DesktopThemeState state;
  const std::vector<std::string> themes{"clear", "native_frosted", "synthwave"};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        // Odd t writes and even t reads, giving two threads of each.
        if (t % 2) state.write(themes[i % 3]);
        else {
          auto v = state.read();
          EXPECT_TRUE(v == "default" || v == "clear" || v == "native_frosted" || v == "synthwave") << v;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
}

}  // namespace
}  // namespace halvane
