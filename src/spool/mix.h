// A 64-bit finalizer (splitmix64's): every output bit depends on every input
// bit, so a few bits of it serve as a hash of structured values.
#pragma once

#include <cstdint>

namespace mailgauge::spool {

inline std::uint64_t Mix64(std::uint64_t x) {
  x ^= x >> 30;
  x *= 0xBF58476D1CE4E5B9ULL;
  x ^= x >> 27;
  x *= 0x94D049BB133111EBULL;
  return x ^ (x >> 31);
}

}  // namespace mailgauge::spool
