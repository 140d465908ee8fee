// apply_desktop_window_theme: the native backdrop behind the transparent main window.
// Only "native_frosted" (exactly) turns on a backdrop; every other theme leaves it plain.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace halvane {

inline constexpr std::string_view kFrostedTheme = "native_frosted";

inline bool is_frosted_theme(std::string_view theme) { return theme == kFrostedTheme; }

// ACCENT_POLICY as the composition call takes it.
struct AccentPolicy {
  uint32_t accent_state;
  uint32_t accent_flags;
  uint32_t gradient_color;  // 0xAABBGGRR
  uint32_t animation_id;
  bool operator==(const AccentPolicy&) const = default;
};
static_assert(sizeof(AccentPolicy) == 16);

inline constexpr uint32_t kWcaAccentPolicy = 19;
inline constexpr uint32_t kDwmwaSystemBackdropType = 38;
inline constexpr uint32_t kDwmsbtNone = 1;
inline constexpr AccentPolicy kAccentReset{0, 0, 0x01000000, 0};
inline constexpr AccentPolicy kAccentClearWin10{0, 2, 0, 0};
inline constexpr AccentPolicy kAccentFrosted{4, 0, 0x7D1C1612, 0};

// The Windows calls the algorithm needs, injected so the algorithm runs against a fake in tests.
class Win32Backdrop {
 public:
  using Handle = uintptr_t;
  virtual ~Win32Backdrop() = default;
  // The window's native handle; nullopt when the window has none or one of another kind
  // ("unsupported non-Windows window handle").
  virtual std::optional<Handle> window_handle() = 0;
  // LoadLibraryA("user32.dll") and GetProcAddress(..., "SetWindowCompositionAttribute").
  virtual bool load_user32() = 0;
  virtual bool find_set_window_composition_attribute() = 0;
  virtual bool set_window_composition_attribute(Handle hwnd, uint32_t attribute, const AccentPolicy& accent,
                                                uint32_t size) = 0;
  virtual uint32_t build_number() = 0;  // RtlGetVersion
  virtual bool dwm_set_window_attribute(Handle hwnd, uint32_t attribute, uint32_t value, uint32_t size) = 0;
};

// The Windows algorithm: reset the accent, clear the system backdrop by build number, then turn on
// the acrylic accent for "native_frosted". Silent: nothing reaches the caller.
void apply_windows_backdrop(Win32Backdrop& win, const std::string& theme);

// What the Linux window shows behind the page for a theme.
struct LinuxBackdrop {
  bool tinted = false;  // translucent dark tint and a blur-behind hint to the compositor
  double red = 0, green = 0, blue = 0, alpha = 0;
};

LinuxBackdrop linux_backdrop_for(std::string_view theme);

}  // namespace halvane
