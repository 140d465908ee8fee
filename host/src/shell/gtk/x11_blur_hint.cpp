/*
 * Adds or removes the `_KDE_NET_WM_BLUR_BEHIND_REGION` property on a GDK window's X11 window, with
 * an empty region meaning the whole window; other GDK backends are left untouched.
 */
#include "x11_blur_hint.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <gdk/gdkx.h>

namespace halvane::shell {

void set_x11_blur_hint(GdkWindow* window, bool on) {
  // The type check keeps the X11-only macros below off Wayland and other backends.
  if (!window || !GDK_IS_X11_WINDOW(window)) return;
  Display* dpy = GDK_DISPLAY_XDISPLAY(gdk_window_get_display(window));
  Atom atom = XInternAtom(dpy, "_KDE_NET_WM_BLUR_BEHIND_REGION", False);
  ::Window xid = GDK_WINDOW_XID(window);
  if (on) {
    // An empty region means the whole window.
    XChangeProperty(dpy, xid, atom, XA_CARDINAL, 32, PropModeReplace, nullptr, 0);
  } else {
    XDeleteProperty(dpy, xid, atom);
  }
  // Flushes so the property change reaches the server now instead of waiting in Xlib's output
  // buffer.
  XFlush(dpy);
}

}  // namespace halvane::shell
