#pragma once
// Helpers shared by the property-list codecs; not part of the public interface.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/plist/value.hpp"

namespace platform::plist::detail {

// Nesting deeper than this is refused by both readers, so hostile input cannot exhaust the
// stack (readers and writer recurse once per level).
inline constexpr int max_depth = 512;

inline constexpr std::int64_t seconds_per_day = 86400;
// Days from 1970-01-01 to 2001-01-01.
inline constexpr std::int64_t days_1970_to_2001 = Date::unix_epoch_offset / seconds_per_day;

// Days since 1970-01-01 of a proleptic Gregorian date, and back (H. Hinnant's algorithms).
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d);
void civil_from_days(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d);
// Days in month `m` (1 to 12) of year `y`.
unsigned days_in_month(std::int64_t y, unsigned m);
// Exactly `n` decimal digits at `pos` of `text`, or none.
std::optional<unsigned> digits(std::string_view text, std::size_t pos, std::size_t n);

// "2024-01-02T03:04:05Z" <-> seconds since 2001-01-01T00:00:00Z. Formatting drops the
// fraction of a second (rounding down), as Apple's writer does; it throws std::invalid_argument
// for a date outside the years 0001 to 9999 or one that is not finite.
std::string format_date(Date date);
std::optional<Date> parse_date(std::string_view text);

// The shortest text that reads back as the same double; "nan", "+infinity", "-infinity".
std::string format_real(double value);

}  // namespace platform::plist::detail
