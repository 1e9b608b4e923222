/*
 * Converts between RFC 3339 texts and dates counted in seconds from the start of 2001 in UTC.
 * Parsing checks the fixed-position fields first, then walks the variable tail of fraction and
 * zone, and does the arithmetic last; a text that fails a check yields an empty optional.
 * Formatting leaves the work to detail::format_date and turns its exception into an empty
 * optional.
 */
#include "platform/plist/date.hpp"

#include <stdexcept>

#include "platform/plist/detail.hpp"

namespace platform::plist {

std::optional<Date> parse_rfc3339(std::string_view text) {
  using detail::digits;
  // date-time = YYYY-MM-DD ("T" / "t" / " ") HH:MM:SS [.fraction] ("Z" / "z" / +HH:MM / -HH:MM)
  if (text.size() < 20 || text[4] != '-' || text[7] != '-' || text[13] != ':' || text[16] != ':') return std::nullopt;
  if (text[10] != 'T' && text[10] != 't' && text[10] != ' ') return std::nullopt;
  auto y = digits(text, 0, 4), mo = digits(text, 5, 2), d = digits(text, 8, 2);
  auto h = digits(text, 11, 2), mi = digits(text, 14, 2), s = digits(text, 17, 2);
  if (!y || !mo || !d || !h || !mi || !s) return std::nullopt;
  // A leap second (60) is kept as the first second of the next minute.
  if (*mo < 1 || *mo > 12 || *d < 1 || *d > detail::days_in_month(*y, *mo) || *h > 23 || *mi > 59 || *s > 60)
    return std::nullopt;

  // At least 20 characters were required above, so index 19 can be read here.
  std::size_t pos = 19;
  double fraction = 0;
  if (text[pos] == '.') {
    double scale = 0.1;
    const std::size_t first = ++pos;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      // ".25" adds 2 * 0.1, then 5 * 0.01.
      fraction += (text[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == first) return std::nullopt;
  }
  if (pos >= text.size()) return std::nullopt;

  std::int64_t offset = 0;
  const char zone = text[pos];
  if (zone == 'Z' || zone == 'z') {
    if (pos + 1 != text.size()) return std::nullopt;
  } else if (zone == '+' || zone == '-') {
    // Sign, two digits, colon, two digits: exactly six characters must remain, so trailing text is
    // refused.
    if (text.size() - pos != 6 || text[pos + 3] != ':') return std::nullopt;
    auto oh = digits(text, pos + 1, 2), om = digits(text, pos + 4, 2);
    if (!oh || !om || *oh > 23 || *om > 59) return std::nullopt;
    offset = static_cast<std::int64_t>(*oh * 3600 + *om * 60);
    if (zone == '-') offset = -offset;
  } else {
    return std::nullopt;
  }

  const std::int64_t days = detail::days_from_civil(*y, *mo, *d) - detail::days_1970_to_2001;
  // A plus offset means local time is ahead of UTC, hence the subtraction:
  // 2001-01-01T02:00:00+02:00 gives 7200 - 7200 = 0.
  const std::int64_t whole = days * detail::seconds_per_day + *h * 3600 + *mi * 60 + *s - offset;
  // The fraction counts forward even before 2001: 2000-12-31T23:59:59.25Z is -1 + 0.25 = -0.75.
  return Date{static_cast<double>(whole) + fraction};
}

std::optional<std::string> format_rfc3339(Date date) {
  try {
    return detail::format_date(date);
  } catch (const std::invalid_argument&) {
    return std::nullopt;
  }
}

}  // namespace platform::plist
