/*
 * Checks dates kept as seconds from 2001-01-01T00:00:00Z: reading and writing RFC 3339 text, and
 * converting to Unix seconds. Text or numbers that cannot be represented give nullopt rather than
 * an exception.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "platform/plist/date.hpp"

namespace plist = platform::plist;

TEST(Rfc3339, ReadsEveryFormInUtc) {
  // 2001-01-01T00:00:00Z is 0; the values below are worked out by hand from it.
  struct Case {
    const char* text;
    std::optional<double> seconds;
  };
  // The zone offset is taken off the local time: 01:00 at +01:00 is 00:00 UTC, and 23:30 at -00:30
  // is midnight of the next day. A zone is required, with a colon in its offset.
  const Case cases[] = {
      {"2001-01-01T00:00:00Z", 0.0},
      {"2001-01-01t00:00:00z", 0.0},
      {"2001-01-01 00:00:00Z", 0.0},
      {"2001-01-01T01:00:00+01:00", 0.0},
      {"2000-12-31T23:30:00-00:30", 0.0},
      {"2001-01-02T00:00:00.250Z", 86400.25},
      {"2000-02-29T00:00:00Z", -307.0 * 86400},  // a leap day: 2000-02-29 is 307 days before 2001
      {"2001-01-01T00:00:60Z", 60.0},            // a leap second is the next minute's first
      {"2001-02-29T00:00:00Z", std::nullopt},
      {"2001-01-01T24:00:00Z", std::nullopt},
      {"2001-01-01T00:00:00", std::nullopt},
      {"2001-01-01T00:00:00+0100", std::nullopt},
      {"2001-01-01T00:00:00.Z", std::nullopt},
      {"2001-01-01T00:00:00Zjunk", std::nullopt},
      {"2001-1-01T00:00:00Z", std::nullopt},
      {"2001-01-01", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto date = plist::parse_rfc3339(c.text);
    // This must be an ASSERT: with a mismatch, the code below would dereference an empty optional.
    ASSERT_EQ(date.has_value(), c.seconds.has_value());
    if (date) {
      EXPECT_DOUBLE_EQ(date->seconds, *c.seconds);
    }
  }
  // Writing drops the fraction, and a date too far off to be written gives nullopt.
  EXPECT_EQ(plist::format_rfc3339(plist::Date{86400.75}), "2001-01-02T00:00:00Z");
  EXPECT_EQ(plist::format_rfc3339(plist::Date{1e300}), std::nullopt);
}

TEST(PlistDate, UnixSecondsRoundDownFromTheAppleEpoch) {
  const struct {
    double seconds;
    std::optional<std::int64_t> unix;
  } cases[] = {
      {0.0, 978307200},        // 2001-01-01T00:00:00Z
      {0.75, 978307200},       // the fraction goes
      {-0.25, 978307199},      // down, not toward zero
      {-978307200.0, 0},       // 1970-01-01T00:00:00Z
      {86400.0, 978393600},    // 2001-01-02
      {1e19, std::nullopt},    // beyond 64 bits
      {-1e19, std::nullopt},
      {std::numeric_limits<double>::quiet_NaN(), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.seconds);
    EXPECT_EQ(plist::Date{c.seconds}.unix_seconds(), c.unix);
  }
}
