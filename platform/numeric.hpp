#pragma once
// Conversions between number types that never invoke undefined behaviour.
#include <cstdint>
#include <limits>

namespace platform {

// A float as an unsigned 64-bit number, truncated toward zero: NaN and anything below 1
// give 0, anything at or beyond 2^64 (infinity included) gives the largest value.
constexpr std::uint64_t saturating_u64(double value) {
  if (!(value > 0)) return 0;  // also NaN
  if (value >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(value);
}

}  // namespace platform
