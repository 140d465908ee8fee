/*
 * Tracks one window of another process through its own Xlib connection. After open(), find() walks
 * the window tree for a window whose _NET_WM_PID and WM_CLASS match, then subscribes to its focus
 * and structure events and records whether it holds focus right now. dispatch() drains queued
 * events to keep focused_ current and forgets the window on DestroyNotify, so a later find()
 * searches again. The remaining methods act on the found window and do nothing, or return empty
 * values, while none is known.
 */
#include "x11_window.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstring>

namespace halvane::shell {

namespace {

// The header stores the display as void*; this cast restores its Xlib type.
Display* dpy(void* d) { return static_cast<Display*>(d); }

// The engine's windows come and go while they are looked at: their errors are expected.
int ignore_errors(Display*, XErrorEvent*) { return 0; }

// Reads one 32-bit CARDINAL; Xlib hands format-32 data back as an array of long, hence the
// unsigned long read. A missing property gives n == 0 and false.
bool window_pid(Display* d, ::Window w, long& pid) {
  Atom atom = XInternAtom(d, "_NET_WM_PID", False), type;
  int format = 0;
  unsigned long n = 0, after = 0;
  unsigned char* data = nullptr;
  bool ok = XGetWindowProperty(d, w, atom, 0, 1, False, XA_CARDINAL, &type, &format, &n, &after, &data) == Success &&
            data && n == 1;
  if (ok) pid = static_cast<long>(*reinterpret_cast<unsigned long*>(data));
  if (data) XFree(data);
  return ok;
}

bool window_class_is(Display* d, ::Window w, const std::string& klass) {
  XClassHint hint{};
  if (!XGetClassHint(d, w, &hint)) return false;
  // Compares the class part of WM_CLASS exactly, not the instance name; both strings are freed
  // whether or not they match.
  bool match = hint.res_class && klass == hint.res_class;
  if (hint.res_name) XFree(hint.res_name);
  if (hint.res_class) XFree(hint.res_class);
  return match;
}

::Window search(Display* d, ::Window parent, long pid, const std::string& klass) {
  ::Window root = 0, up = 0, *children = nullptr, found = 0;
  unsigned int n = 0;
  // Depth-first over the whole tree from `parent`, stopping at the first match. A matching child's
  // own children are not searched, and a window only 0 or 1 pixels wide, or one that is InputOnly,
  // is never chosen.
  if (!XQueryTree(d, parent, &root, &up, &children, &n)) return 0;
  for (unsigned int i = 0; i < n && !found; ++i) {
    long p = 0;
    XWindowAttributes attr{};
    if (window_pid(d, children[i], p) && p == pid && window_class_is(d, children[i], klass) &&
        XGetWindowAttributes(d, children[i], &attr) && attr.c_class == InputOutput && attr.width > 1) {
      found = children[i];
    } else {
      found = search(d, children[i], pid, klass);
    }
  }
  if (children) XFree(children);
  return found;
}

}  // namespace

std::unique_ptr<X11Window> X11Window::open() {
  Display* d = XOpenDisplay(nullptr);
  if (!d) return nullptr;
  // XSetErrorHandler is process-wide, so errors on every Xlib connection in the process are
  // silenced from here on.
  XSetErrorHandler(ignore_errors);
  return std::unique_ptr<X11Window>(new X11Window(d));
}

X11Window::~X11Window() { XCloseDisplay(dpy(display_)); }

int X11Window::connection_fd() const { return ConnectionNumber(dpy(display_)); }

bool X11Window::find(pid_t pid, const std::string& window_class) {
  // Once found, the window is kept until dispatch sees it destroyed.
  if (window_) return true;
  Display* d = dpy(display_);
  window_ = search(d, DefaultRootWindow(d), pid, window_class);
  if (window_) {
    // Without this selection the server would send neither the focus changes nor the DestroyNotify
    // that dispatch handles.
    XSelectInput(d, window_, FocusChangeMask | StructureNotifyMask);
    ::Window focus = 0;
    int revert = 0;
    // Events only report later changes, so the current focus is read once; it counts as focused
    // only when the window itself, not a child, holds focus.
    XGetInputFocus(d, &focus, &revert);
    focused_ = focus == window_;
    XFlush(d);
  }
  return window_ != 0;
}

void X11Window::dispatch(const std::function<void(bool)>& on_focus) {
  Display* d = dpy(display_);
  // XPending only looks at queued input, so the loop never blocks; it is meant to run when
  // connection_fd becomes readable.
  while (XPending(d)) {
    XEvent event;
    XNextEvent(d, &event);
    // Events for other windows are dropped, and the next XNextEvent call moves past them.
    if (event.xany.window != window_) continue;
    if (event.type == FocusIn || event.type == FocusOut) {
      // Focus moving between the window's own parts, or following the pointer, is no change.
      if (event.xfocus.detail == NotifyInferior || event.xfocus.detail == NotifyPointer) continue;
      focused_ = event.type == FocusIn;
      on_focus(focused_);
    } else if (event.type == DestroyNotify) {
      // Clearing window_ lets the next find() search the tree again for a new window.
      window_ = 0;
      focused_ = false;
    }
  }
}

void X11Window::set_blur_hint(bool on) {
  if (!window_) return;
  Display* d = dpy(display_);
  Atom atom = XInternAtom(d, "_KDE_NET_WM_BLUR_BEHIND_REGION", False);
  // The same property and empty-region convention as set_x11_blur_hint, applied here to the other
  // process's window.
  if (on) {
    // An empty region means the whole window.
    XChangeProperty(d, window_, atom, XA_CARDINAL, 32, PropModeReplace, nullptr, 0);
  } else {
    XDeleteProperty(d, window_, atom);
  }
  XFlush(d);
}

void X11Window::activate() {
  if (!mapped()) return;
  Display* d = dpy(display_);
  // Window managers take the request; without one the focus is set directly.
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window_;
  event.xclient.message_type = XInternAtom(d, "_NET_ACTIVE_WINDOW", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = 2;  // from a pager-like source: the user's own request (the page loaded)
  // The request goes to the root window with these masks so that a window manager receives it. It
  // is always sent, even when the fallback below also runs.
  XSendEvent(d, DefaultRootWindow(d), False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
  // Passing True returns None when the atom was never interned, which means no EWMH window manager
  // has announced itself.
  Atom supported = XInternAtom(d, "_NET_SUPPORTING_WM_CHECK", True);
  Atom type;
  int format = 0;
  unsigned long n = 0, after = 0;
  unsigned char* data = nullptr;
  bool wm = supported != None &&
            XGetWindowProperty(d, DefaultRootWindow(d), supported, 0, 1, False, XA_WINDOW, &type, &format, &n, &after,
                               &data) == Success && n == 1;
  if (data) XFree(data);
  if (!wm) {
    XRaiseWindow(d, window_);
    XSetInputFocus(d, window_, RevertToParent, CurrentTime);
  }
  XFlush(d);
}

// IsViewable needs the window and all of its ancestors to be mapped.
bool X11Window::mapped() const {
  if (!window_) return false;
  XWindowAttributes attr{};
  return XGetWindowAttributes(dpy(display_), window_, &attr) && attr.map_state == IsViewable;
}

std::string X11Window::title() const {
  char* name = nullptr;
  // Reads WM_NAME; no window or no name gives the empty string.
  if (!window_ || !XFetchName(dpy(display_), window_, &name) || !name) return "";
  std::string out = name;
  XFree(name);
  return out;
}

std::pair<int, int> X11Window::size() const {
  XWindowAttributes attr{};
  if (!window_ || !XGetWindowAttributes(dpy(display_), window_, &attr)) return {0, 0};
  return {attr.width, attr.height};
}

}  // namespace halvane::shell
