// DesktopThemeState: the window theme last sent by the client, behind a lock.
// A writer that fails while holding the lock poisons it: readers then see "default" and
// set_desktop_window_theme reports "theme state lock failed".
#pragma once

#include <mutex>
#include <string>
#include <utility>

namespace halvane {

class DesktopThemeState {
 public:
  static constexpr const char* kDefault = "default";

  explicit DesktopThemeState(std::string initial = kDefault) : value_(std::move(initial)) {}

  // Copy of the stored theme, or "default" when the lock is poisoned.
  std::string read() const {
    std::lock_guard lock(mutex_);
    return poisoned_ ? kDefault : value_;
  }

  // Runs `change` on the stored value with the lock held. Returns false (and runs nothing) when the
  // lock is poisoned. If `change` throws, the lock is poisoned and the exception propagates.
  template <typename F>
  bool update(F&& change) {
    std::lock_guard lock(mutex_);
    if (poisoned_) return false;
    try {
      change(value_);
    } catch (...) {
      poisoned_ = true;
      throw;
    }
    return true;
  }

  bool write(std::string theme) {
    return update([&](std::string& v) { v = std::move(theme); });
  }

  bool poisoned() const {
    std::lock_guard lock(mutex_);
    return poisoned_;
  }

 private:
  mutable std::mutex mutex_;
  std::string value_;
  bool poisoned_ = false;
};

}  // namespace halvane
