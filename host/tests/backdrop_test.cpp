/*
 * Drives apply_windows_backdrop through a recording FakeWin32 and compares the sequence of
 * composition and DWM calls, and the accent records passed, for each theme and OS build. Further
 * tests check that a failing step skips only its own work, that the frosted accent's colour bytes
 * sit where the record expects them, and that the Linux backdrop is tinted only for the exact
 * theme name.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/backdrop.h"

namespace halvane {
namespace {

// Records the Windows calls; any of them can be made to fail.
class FakeWin32 : public Win32Backdrop {
 public:
  // All steps succeed by default; each flag turns one step into a failure.
  bool has_handle = true, has_user32 = true, has_swca = true;
  uint32_t build = 22631;
  std::vector<std::string> calls;
  std::vector<AccentPolicy> accents;

  // set_window_composition_attribute asserts that it receives this same handle.
  std::optional<Handle> window_handle() override {
    if (!has_handle) return std::nullopt;
    return Handle{0x1234};
  }
  bool load_user32() override { return has_user32; }
  bool find_set_window_composition_attribute() override { return has_swca; }
  bool set_window_composition_attribute(Handle hwnd, uint32_t attribute, const AccentPolicy& accent,
                                        uint32_t size) override {
    // Every composition call must carry this handle, attribute and a 16-byte record; a mismatch
    // fails the test on the spot.
    EXPECT_EQ(hwnd, 0x1234u);
    EXPECT_EQ(attribute, 19u);
    EXPECT_EQ(size, 16u);
    calls.push_back("swca");
    accents.push_back(accent);
    return true;
  }
  uint32_t build_number() override { return build; }
  bool dwm_set_window_attribute(Handle, uint32_t attribute, uint32_t value, uint32_t size) override {
    // Logged as "dwm attribute=value/size", for example "dwm 38=1/4", to match the expected
    // strings below.
    calls.push_back("dwm " + std::to_string(attribute) + "=" + std::to_string(value) + "/" + std::to_string(size));
    return true;
  }
};

TEST(WindowsBackdrop, AccentDecisionsByThemeAndBuild) {
  // The calls expected for any theme other than exactly "native_frosted" on a recent build: a
  // reset accent, then one DWM call.
  const std::vector<std::string> dwm_none{"swca", "dwm 38=1/4"};
  // From the rows: builds 22523 and up get the DWM call; builds 17763 to 22522 get
  // kAccentClearWin10 instead; 17762 and below get neither. Only the exact "native_frosted" adds
  // kAccentFrosted last, while "default" on 19045 stops after clearing.
  struct Case {
    const char* theme;
    uint32_t build;
    std::vector<std::string> calls;
    std::vector<AccentPolicy> accents;
  } cases[] = {
      {"native_frosted", 22631, {"swca", "dwm 38=1/4", "swca"}, {kAccentReset, kAccentFrosted}},
      {"native_frosted", 22523, {"swca", "dwm 38=1/4", "swca"}, {kAccentReset, kAccentFrosted}},
      {"native_frosted", 22522, {"swca", "swca", "swca"}, {kAccentReset, kAccentClearWin10, kAccentFrosted}},
      {"native_frosted", 17763, {"swca", "swca", "swca"}, {kAccentReset, kAccentClearWin10, kAccentFrosted}},
      {"native_frosted", 17762, {"swca", "swca"}, {kAccentReset, kAccentFrosted}},  // old build: no clearing
      {"clear", 22631, dwm_none, {kAccentReset}},
      {"dark", 22631, dwm_none, {kAccentReset}},
      {"default", 19045, {"swca", "swca"}, {kAccentReset, kAccentClearWin10}},
      {"synthwave", 22631, dwm_none, {kAccentReset}},
      {"hakerman", 22631, dwm_none, {kAccentReset}},
      {"native_frosted ", 22631, dwm_none, {kAccentReset}},  // trailing space
      {"Native_Frosted", 22631, dwm_none, {kAccentReset}},   // other case
      {"", 22631, dwm_none, {kAccentReset}},
  };
  for (const auto& c : cases) {
    // A fresh fake for each case keeps recorded calls from piling up across rows.
    FakeWin32 win;
    win.build = c.build;
    apply_windows_backdrop(win, c.theme);
    EXPECT_EQ(win.calls, c.calls) << "'" << c.theme << "' on " << c.build;
    EXPECT_EQ(win.accents, c.accents) << "'" << c.theme << "' on " << c.build;
  }
}

TEST(WindowsBackdrop, FailuresAreSilentAndSkipOnlyTheirStep) {
  FakeWin32 no_handle;
  no_handle.has_handle = false;
  apply_windows_backdrop(no_handle, "native_frosted");
  // Without a window handle, nothing at all is called.
  EXPECT_TRUE(no_handle.calls.empty());

  FakeWin32 no_function;  // older system without the composition call: the system backdrop is still cleared
  no_function.has_swca = false;
  apply_windows_backdrop(no_function, "native_frosted");
  // On the default build 22631 only the DWM step remains, and no accent reaches the fake.
  EXPECT_EQ(no_function.calls, std::vector<std::string>{"dwm 38=1/4"});

  FakeWin32 no_user32;
  no_user32.has_user32 = false;
  no_user32.build = 19045;
  apply_windows_backdrop(no_user32, "native_frosted");
  // When user32 fails to load on build 19045, nothing is called at all.
  EXPECT_TRUE(no_user32.calls.empty());
}

TEST(WindowsBackdrop, AccentValuesMatchTheCompositionRecord) {
  EXPECT_EQ(kAccentFrosted.gradient_color & 0xff, 18u);          // red in the low byte
  EXPECT_EQ((kAccentFrosted.gradient_color >> 8) & 0xff, 22u);   // green
  EXPECT_EQ((kAccentFrosted.gradient_color >> 16) & 0xff, 28u);  // blue
  EXPECT_EQ(kAccentFrosted.gradient_color >> 24, 125u);          // alpha
  EXPECT_EQ(kAccentFrosted.accent_state, 4u);
}

TEST(LinuxBackdrop, OnlyExactlyNativeFrostedIsTinted) {
  auto frosted = linux_backdrop_for("native_frosted");
  EXPECT_TRUE(frosted.tinted);
  // 125/255 is the same alpha byte the Windows frosted accent carries, scaled to the range 0 to 1.
  EXPECT_NEAR(frosted.alpha, 125 / 255.0, 1e-9);
  // A trailing space, other case or a newline each lose the tint.
  for (const char* theme : {"clear", "default", "native_frosted ", "NATIVE_FROSTED", "native_frosted\n"}) {
    EXPECT_FALSE(linux_backdrop_for(theme).tinted) << theme;
  }
}

}  // namespace
}  // namespace halvane
