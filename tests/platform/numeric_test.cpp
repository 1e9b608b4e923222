/*
 * Checks the conversion of a double to an unsigned 64-bit integer that drops the fraction, gives 0
 * for negatives and NaN, and gives the maximum from 2^64 up.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>

#include "platform/numeric.hpp"

namespace {

TEST(SaturatingU64, TruncatesTowardZeroAndClampsAtBothEnds) {
  constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    double value;
    std::uint64_t expected;
  };
  // C++ leaves a cast of an out-of-range double undefined, so these ends need a check before the
  // cast.
  const Case cases[] = {
      {0.0, 0},
      {-0.0, 0},
      {0.999, 0},
      {69.99999, 69},
      {70.0, 70},
      {-1.0, 0},
      {-1e300, 0},
      {std::nan(""), 0},
      {-std::numeric_limits<double>::infinity(), 0},
      {9007199254740993.0, 9007199254740992u},  // the nearest double is 2^53
      {18446744073709549568.0, 18446744073709549568u},  // the largest double below 2^64
      {18446744073709551616.0, max},                    // 2^64
      {1e300, max},
      {std::numeric_limits<double>::infinity(), max},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.value);
    EXPECT_EQ(platform::saturating_u64(tc.value), tc.expected);
  }
}

}  // namespace
