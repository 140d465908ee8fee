// Injectable sources of randomness and time.
#pragma once

#include <cstdint>
#include <span>

#include "codec/bytes.h"

namespace mls {

class RandomSource {
 public:
  virtual ~RandomSource() = default;
  virtual void fill(std::span<uint8_t> out) = 0;
  Bytes bytes(size_t n) {
    Bytes out(n);
    fill(out);
    return out;
  }
};

// The operating system's generator through OpenSSL.
RandomSource& system_random();

class Clock {
 public:
  virtual ~Clock() = default;
  // Seconds since the Unix epoch.
  virtual uint64_t now() const = 0;
};

Clock& system_clock();

class FixedClock : public Clock {
 public:
  explicit FixedClock(uint64_t t) : t_(t) {}
  uint64_t now() const override { return t_; }
  void set(uint64_t t) { t_ = t; }

 private:
  uint64_t t_;
};

}  // namespace mls
