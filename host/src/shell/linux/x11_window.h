// The engine's top-level window as the X server sees it: found by the engine's process id and
// window class, observed (mapped, focus changes) and given the blur-behind hint.
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>
#include <utility>

namespace halvane::shell {

class X11Window {
 public:
  // Nothing when no X display can be opened.
  static std::unique_ptr<X11Window> open();
  ~X11Window();

  int connection_fd() const;
  // Looks for a top-level of `pid` with WM_CLASS class `window_class`; true once found.
  bool find(pid_t pid, const std::string& window_class);
  bool found() const { return window_ != 0; }

  // Handles pending X events: focus changes of the window are reported to `on_focus`.
  void dispatch(const std::function<void(bool focused)>& on_focus);

  // Sets or removes the hint X11 compositors that blur behind windows read.
  void set_blur_hint(bool on);
  void activate();
  bool mapped() const;
  bool focused() const { return focused_; }
  std::string title() const;
  std::pair<int, int> size() const;

 private:
  explicit X11Window(void* display) : display_(display) {}
  void* display_;
  unsigned long window_ = 0;
  bool focused_ = false;
};

}  // namespace halvane::shell
