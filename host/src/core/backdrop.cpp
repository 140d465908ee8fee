#include "backdrop.h"

namespace halvane {

namespace {

void set_accent(Win32Backdrop& win, const AccentPolicy& accent) {
  if (!win.load_user32() || !win.find_set_window_composition_attribute()) return;
  auto hwnd = win.window_handle();
  if (!hwnd) return;
  win.set_window_composition_attribute(*hwnd, kWcaAccentPolicy, accent, sizeof(AccentPolicy));
}

}  // namespace

void apply_windows_backdrop(Win32Backdrop& win, const std::string& theme) {
  // 1-2. Return the window to a plain accent.
  if (win.window_handle()) set_accent(win, kAccentReset);

  // 3. Clear any system backdrop.
  if (auto hwnd = win.window_handle()) {
    uint32_t build = win.build_number();
    if (build > 22522) {
      win.dwm_set_window_attribute(*hwnd, kDwmwaSystemBackdropType, kDwmsbtNone, sizeof(uint32_t));
    } else if (build > 17762) {
      set_accent(win, kAccentClearWin10);
    }
  }

  // 4. Acrylic, for exactly "native_frosted".
  if (is_frosted_theme(theme) && win.window_handle()) set_accent(win, kAccentFrosted);
}

LinuxBackdrop linux_backdrop_for(std::string_view theme) {
  if (!is_frosted_theme(theme)) return {};
  // The acrylic tint 0x7D1C1612: red 18, green 22, blue 28, alpha 125.
  return {true, 18 / 255.0, 22 / 255.0, 28 / 255.0, 125 / 255.0};
}

}  // namespace halvane
