#pragma once
// How a sign-in request waits before it is sent again after HTTP 429 Too Many Requests:
// as long as the reply's Retry-After says, when that is a whole number of seconds or an
// HTTP date at most `longest_retry_after` away; otherwise `first`, doubled for each later
// retry up to `longest`.
// A Retry-After that asks for longer ends the request at once: retries sent sooner would
// only be refused again, and waiting that long would hold the sign-in for the whole time.
// The retry budget bounds the count, so one request waits at most
// budget x max(longest, longest_retry_after) in all (10 x 10 s with the defaults).
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace ambrel::auth::grandslam {

struct RetryPacing {
  std::chrono::milliseconds first = std::chrono::seconds(1);
  std::chrono::milliseconds longest = std::chrono::seconds(4);
  std::uint32_t longest_retry_after = 10;  // seconds
};

// The seconds a Retry-After header asks for: delta-seconds (ASCII digits only; a number
// past 64 bits reads as the largest one), or an HTTP date (platform/http/http_date.hpp),
// which asks for the whole seconds from `now` until then, rounded up, and 0 once it has
// passed; none without the header or for anything else.
std::optional<std::uint64_t> retry_after_seconds(
    const std::string* retry_after, std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// Whether a reply that asked for `asked` seconds is given up on instead of retried.
bool retry_after_too_long(const RetryPacing& pacing, std::optional<std::uint64_t> asked);

// The wait before retry number `retry` (0 for the first) after a reply that asked for
// `asked` seconds (none when its Retry-After asked for nothing readable): that many times
// `second` when not too long, else the growing delay.
std::chrono::milliseconds retry_delay(const RetryPacing& pacing, std::uint32_t retry, std::optional<std::uint64_t> asked,
                                      std::chrono::milliseconds second = std::chrono::seconds(1));

// The pacing every sign-in request follows: the defaults above, or what set_retry_pacing
// last set (for tests, which cannot wait seconds between retries); returns the one before.
RetryPacing retry_pacing();
RetryPacing set_retry_pacing(RetryPacing pacing);
// What every sign-in request waits for one second a Retry-After asks for: a second, or what
// set_retry_after_unit last set (tests shorten it as they shorten the pacing); the setter
// returns the one before.
std::chrono::milliseconds retry_after_unit();
std::chrono::milliseconds set_retry_after_unit(std::chrono::milliseconds unit);

}  // namespace ambrel::auth::grandslam
