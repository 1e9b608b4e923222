/*
 * Works out the wait before a refused request is sent again. A Retry-After text becomes seconds in
 * retry_after_seconds, retry_after_too_long holds them against the limit, and retry_delay turns
 * them into a wait or falls back to the doubling delay. The pacing and the unit are process-wide
 * values, but the calculations take them as arguments and do not read them.
 */
#include "ambrel/auth/retry_pacing.hpp"

#include <algorithm>
#include <limits>

#include "platform/http/http_date.hpp"
#include "platform/process_default.hpp"

namespace ambrel::auth::grandslam {
namespace {

platform::ProcessDefault<RetryPacing> current_pacing;
platform::ProcessDefault<std::chrono::milliseconds> current_unit{std::chrono::seconds(1)};

// The whole seconds from `now` until the date `text` names, rounded up; 0 for a date
// already past; none when `text` is no HTTP date.
std::optional<std::uint64_t> seconds_until(const std::string& text, std::chrono::system_clock::time_point now) {
  const auto date = platform::http::parse_http_date(text, now);
  if (!date) return std::nullopt;
  if (*date <= now) return 0;
  // Rounding up keeps the retry from going out before the date: 1.2 s left gives 2.
  return static_cast<std::uint64_t>(std::chrono::ceil<std::chrono::seconds>(*date - now).count());
}

}  // namespace

std::optional<std::uint64_t> retry_after_seconds(const std::string* retry_after,
                                                 std::chrono::system_clock::time_point now) {
  if (!retry_after || retry_after->empty()) return std::nullopt;
  constexpr std::uint64_t kLargest = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t seconds = 0;
  for (char c : *retry_after) {
    // One character that is no digit hands the whole text to the date reader, so "12x" is not read
    // as 12.
    if (c < '0' || c > '9') return seconds_until(*retry_after, now);
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // The limit is tested before multiplying, as the product could wrap. Once at kLargest, further
    // digits leave it there.
    seconds = seconds > (kLargest - digit) / 10 ? kLargest : seconds * 10 + digit;
  }
  return seconds;
}

bool retry_after_too_long(const RetryPacing& pacing, std::optional<std::uint64_t> asked) {
  return asked && *asked > pacing.longest_retry_after;
}

std::chrono::milliseconds retry_delay(const RetryPacing& pacing, std::uint32_t retry, std::optional<std::uint64_t> asked,
                                      std::chrono::milliseconds second) {
  if (asked && !retry_after_too_long(pacing, asked)) return static_cast<std::int64_t>(*asked) * second;
  std::chrono::milliseconds delay = pacing.first;
  // Doubling stops once `longest` is reached, so a high retry number cannot overflow the delay.
  // The defaults give 1, 2, 4, 4 s; the final min trims an overshoot.
  for (std::uint32_t i = 0; i < retry && delay < pacing.longest; ++i) delay *= 2;
  return std::min(delay, pacing.longest);
}

RetryPacing retry_pacing() { return current_pacing.get(); }

RetryPacing set_retry_pacing(RetryPacing pacing) { return current_pacing.set(pacing); }

std::chrono::milliseconds retry_after_unit() { return current_unit.get(); }

std::chrono::milliseconds set_retry_after_unit(std::chrono::milliseconds unit) { return current_unit.set(unit); }

}  // namespace ambrel::auth::grandslam
