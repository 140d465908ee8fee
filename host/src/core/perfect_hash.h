// Minimal perfect hash shared by the content generator (build time) and the content table (run time).
// Keys are first spread over buckets with seed 0; each bucket then carries the seed that sends all of
// its keys to free slots. A lookup is two hashes of the key and one comparison.
#pragma once

#include <cstdint>
#include <string_view>

namespace halvane::phf {

constexpr uint64_t hash(std::string_view key, uint64_t seed) {
  uint64_t h = 0xcbf29ce484222325ull ^ (seed * 0x9e3779b97f4a7c15ull);
  for (unsigned char c : key) {
    h ^= c;
    h *= 0x100000001b3ull;
  }
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdull;
  h ^= h >> 33;
  h *= 0xc4ceb9fe1a85ec53ull;
  h ^= h >> 33;
  return h;
}

inline uint32_t bucket_of(std::string_view key, uint32_t buckets) {
  return static_cast<uint32_t>(hash(key, 0) % buckets);
}

inline uint32_t slot_of(std::string_view key, uint32_t seed, uint32_t slots) {
  return static_cast<uint32_t>(hash(key, seed) % slots);
}

}  // namespace halvane::phf
