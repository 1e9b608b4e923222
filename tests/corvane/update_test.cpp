#include <gtest/gtest.h>

#include <compare>
#include <string>

#include "corvane/update/version.hpp"

namespace {

using corvane::update::compare_versions;

TEST(CompareVersions, DottedPartsCompareAsUnsignedNumbers) {
  const auto less = std::strong_ordering::less, equal = std::strong_ordering::equal,
             greater = std::strong_ordering::greater;
  struct Case {
    std::string_view a, b;
    std::strong_ordering expected;
  };
  const Case cases[] = {
      {"0.1.2", "0.1.1", greater},
      {"0.1.1.0", "0.1.1", equal},
      {"0.2", "0.1.1", greater},
      {"1.10", "1.9", greater},
      {"1.0-beta", "1.0", equal},  // "0-beta" is no number: 0
      {"v2.0", "1.0", less},       // "v2" is no number: 0
      {"1..2", "1.0.2", equal},    // the empty part is 0
      {"+1.+2", "1.2", equal},     // one leading "+" is allowed
      {"++1", "0", equal},         // two are not
      {"-1", "0", equal},          // nor is a minus sign
      {" 1 . 2\t", "1.2", equal},  // each part is trimmed
      {"1. 10", "1.9", greater},
      {"", "0.0", equal},
      {"18446744073709551615", "18446744073709551614", greater},  // 2^64 - 1 still reads
      {"18446744073709551616", "0", equal},                       // 2^64 does not
      {"0.18446744073709551615", "0.1", greater},                 // compared unsigned, not as a wrapped sign
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + std::string(c.b));
    EXPECT_EQ(compare_versions(c.a, c.b), c.expected);
    // Swapped, the answer turns round.
    EXPECT_EQ(compare_versions(c.b, c.a), 0 <=> c.expected);
  }
}

}  // namespace
