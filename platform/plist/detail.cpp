/*
 * Does the calendar arithmetic and number formatting for property-list values. Dates pass through
 * a day count from 1970: the parser checks the fields, turns them into days and shifts to the 2001
 * epoch, while the formatter shifts back and splits days from seconds. The functions share no
 * state, and the calendar helpers leave range checks to their callers.
 */
#include "platform/plist/detail.hpp"

#include <charconv>
#include <cmath>
#include <stdexcept>

namespace platform::plist::detail {

// Years are counted from March, so the leap day falls last and month lengths follow one formula.
// For 2001-01-01 the year becomes 2000, giving era 5, yoe 0 and doy 306, and 5 * 146097 + 306 -
// 719468 = 11323.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  // Division truncates toward zero, so negative years are shifted first to round down: -1 lands in
  // era -1 with yoe 399.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

void civil_from_days(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  // The corrections take out leap days before dividing by 365. The last day of an era, 146096,
  // gives 145999 / 365 = 399 rather than 400.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  // mp 0 is March; 10 and 11 are January and February, which belong to the next civil year.
  m = mp < 10 ? mp + 3 : mp - 9;
  y += m <= 2;
}

namespace {
bool is_leap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }
}  // namespace

// `m` indexes the table unchecked, so both parsers test for 1 to 12 first.
unsigned days_in_month(std::int64_t y, unsigned m) {
  static constexpr unsigned days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && is_leap(y) ? 29 : days[m - 1];
}

std::optional<unsigned> digits(std::string_view text, std::size_t pos, std::size_t n) {
  if (pos > text.size() || text.size() - pos < n) return std::nullopt;
  unsigned v = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const char c = text[pos + i];
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  return v;
}

std::string format_date(Date date) {
  // Years 0001..9999 as seconds since 2001: about +-3.2e11, well inside int64.
  constexpr double lowest = -63113904000.0;  // 0001-01-01T00:00:00Z
  constexpr double highest = 252423993600.0;  // 10000-01-01T00:00:00Z
  if (!std::isfinite(date.seconds) || date.seconds < lowest || date.seconds >= highest)
    throw std::invalid_argument("date outside the years 1 to 9999");
  // Rounding down matters before 2001: -0.5 becomes -1 and prints 2000-12-31T23:59:59Z.
  const auto total = static_cast<std::int64_t>(std::floor(date.seconds)) + days_1970_to_2001 * seconds_per_day;
  std::int64_t days = total / seconds_per_day;
  std::int64_t rest = total % seconds_per_day;
  // Before 1970 the remainder can be negative: a total of -1 gives day 0, rest -1, corrected to
  // day -1, rest 86399.
  if (rest < 0) {
    rest += seconds_per_day;
    days -= 1;
  }
  std::int64_t y;
  unsigned m, d;
  civil_from_days(days, y, m, d);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02dZ", static_cast<int>(y), m, d,
                static_cast<int>(rest / 3600), static_cast<int>(rest / 60 % 60), static_cast<int>(rest % 60));
  return buf;
}

std::optional<Date> parse_date(std::string_view text) {
  // Exactly YYYY-MM-DDTHH:MM:SSZ.
  if (text.size() != 20 || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' ||
      text[16] != ':' || text[19] != 'Z')
    return std::nullopt;
  auto y = digits(text, 0, 4), mo = digits(text, 5, 2), d = digits(text, 8, 2);
  auto h = digits(text, 11, 2), mi = digits(text, 14, 2), s = digits(text, 17, 2);
  if (!y || !mo || !d || !h || !mi || !s) return std::nullopt;
  // Second 60 is refused here, unlike in parse_rfc3339.
  if (*y < 1 || *mo < 1 || *mo > 12 || *d < 1 || *d > days_in_month(*y, *mo) || *h > 23 || *mi > 59 || *s > 59)
    return std::nullopt;
  const std::int64_t days = days_from_civil(*y, *mo, *d) - days_1970_to_2001;
  return Date{static_cast<double>(days * seconds_per_day + *h * 3600 + *mi * 60 + *s)};
}

std::string format_real(double value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value > 0 ? "+infinity" : "-infinity";
  char buf[64];
  // to_chars writes no terminator, so the string is built up to the returned end pointer.
  auto res = std::to_chars(buf, buf + sizeof buf, value);
  return std::string(buf, res.ptr);
}

}  // namespace platform::plist::detail
