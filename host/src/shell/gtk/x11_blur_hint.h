// Kept apart from the shell: the X11 headers define names (Window, Status) the shell uses.
#pragma once

#include <gdk/gdk.h>

namespace halvane::shell {

// Sets or removes the blur-behind hint that X11 compositors supporting it read. No-op elsewhere.
void set_x11_blur_hint(GdkWindow* window, bool on);

}  // namespace halvane::shell
