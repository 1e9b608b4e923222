#include "platform/http/http_date.hpp"

#include <algorithm>
#include <array>
#include <cstdint>

namespace platform::http {

namespace {

namespace chr = std::chrono;

constexpr std::array<std::string_view, 7> kShortDays = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
constexpr std::array<std::string_view, 7> kLongDays = {"Monday", "Tuesday",  "Wednesday", "Thursday",
                                                       "Friday", "Saturday", "Sunday"};
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Reads the text piece by piece; any mismatch leaves it failed, and every later read fails.
class Cursor {
 public:
  explicit Cursor(std::string_view text) : rest_(text) {}

  bool literal(std::string_view expected) {
    if (!ok_ || !rest_.starts_with(expected)) return ok_ = false;
    rest_.remove_prefix(expected.size());
    return true;
  }
  // Exactly `count` ASCII digits.
  int digits(std::size_t count) {
    int value = 0;
    if (!ok_ || rest_.size() < count) {
      ok_ = false;
      return 0;
    }
    for (std::size_t i = 0; i < count; ++i) {
      const char c = rest_[i];
      if (c < '0' || c > '9') {
        ok_ = false;
        return 0;
      }
      value = value * 10 + (c - '0');
    }
    rest_.remove_prefix(count);
    return value;
  }
  // Which of `names` comes next (its index); the longest that matches wins.
  template <std::size_t N>
  unsigned one_of(const std::array<std::string_view, N>& names) {
    for (unsigned i = 0; ok_ && i < N; ++i) {
      if (rest_.starts_with(names[i])) {
        rest_.remove_prefix(names[i].size());
        return i;
      }
    }
    ok_ = false;
    return 0;
  }
  // asctime's day: two digits, or a blank and one digit.
  int padded_day() {
    if (ok_ && rest_.starts_with(' ')) {
      rest_.remove_prefix(1);
      return digits(1);
    }
    return digits(2);
  }
  bool done() const { return ok_ && rest_.empty(); }

 private:
  std::string_view rest_;
  bool ok_ = true;
};

struct Fields {
  int year = 0;
  unsigned month = 0;  // 1..12
  int day = 0, hour = 0, minute = 0, second = 0;
};

void time_of_day(Cursor& in, Fields& f) {
  f.hour = in.digits(2);
  in.literal(":");
  f.minute = in.digits(2);
  in.literal(":");
  f.second = in.digits(2);
}

// "Sun, 06 Nov 1994 08:49:37 GMT"
bool imf_fixdate(std::string_view text, Fields& f) {
  Cursor in(text);
  in.one_of(kShortDays);
  in.literal(", ");
  f.day = in.digits(2);
  in.literal(" ");
  f.month = in.one_of(kMonths) + 1;
  in.literal(" ");
  f.year = in.digits(4);
  in.literal(" ");
  time_of_day(in, f);
  in.literal(" GMT");
  return in.done();
}

// "Sunday, 06-Nov-94 08:49:37 GMT"; the year's century is settled by the caller.
bool rfc850_date(std::string_view text, Fields& f) {
  Cursor in(text);
  in.one_of(kLongDays);
  in.literal(", ");
  f.day = in.digits(2);
  in.literal("-");
  f.month = in.one_of(kMonths) + 1;
  in.literal("-");
  f.year = in.digits(2);
  in.literal(" ");
  time_of_day(in, f);
  in.literal(" GMT");
  return in.done();
}

// "Sun Nov  6 08:49:37 1994"
bool asctime_date(std::string_view text, Fields& f) {
  Cursor in(text);
  in.one_of(kShortDays);
  in.literal(" ");
  f.month = in.one_of(kMonths) + 1;
  in.literal(" ");
  f.day = in.padded_day();
  in.literal(" ");
  time_of_day(in, f);
  in.literal(" ");
  f.year = in.digits(4);
  return in.done();
}

int year_of(chr::system_clock::time_point now) {
  return static_cast<int>(chr::year_month_day(chr::floor<chr::days>(now)).year());
}

}  // namespace

std::optional<chr::system_clock::time_point> parse_http_date(std::string_view text, chr::system_clock::time_point now) {
  Fields f;
  if (rfc850_date(text, f)) {
    const int this_year = year_of(now);
    f.year += this_year / 100 * 100;
    if (f.year > this_year + 50) f.year -= 100;
  } else if (!imf_fixdate(text, f) && !asctime_date(text, f)) {
    return std::nullopt;
  }
  // A leap second (60) is allowed by the grammar and read as the next second.
  if (f.hour > 23 || f.minute > 59 || f.second > 60) return std::nullopt;
  const chr::year_month_day date{chr::year(f.year), chr::month(f.month), chr::day(static_cast<unsigned>(f.day))};
  if (!date.ok()) return std::nullopt;
  const chr::sys_seconds at = chr::sys_days(date) + chr::hours(f.hour) + chr::minutes(f.minute) + chr::seconds(f.second);
  // Four digits of year reach far past what the clock holds (about 1678 to 2262): a date
  // beyond reads as the clock's own first or last second, which is just as past or as far.
  constexpr chr::sys_seconds first = chr::ceil<chr::seconds>(chr::system_clock::time_point::min());
  constexpr chr::sys_seconds last = chr::floor<chr::seconds>(chr::system_clock::time_point::max());
  return std::clamp(at, first, last);
}

}  // namespace platform::http
