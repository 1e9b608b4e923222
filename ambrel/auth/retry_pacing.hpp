#pragma once
// How a sign-in request waits before it is sent again after HTTP 429 Too Many Requests:
// as long as the reply's Retry-After says, when that is a whole number of seconds up to
// `longest_retry_after`; otherwise `first`, doubled for each later retry up to `longest`.
// The retry budget bounds the count, so one request waits at most
// budget x max(longest, longest_retry_after) in all (10 x 10 s with the defaults).
#include <chrono>
#include <cstdint>
#include <string>

namespace ambrel::auth::grandslam {

struct RetryPacing {
  std::chrono::milliseconds first = std::chrono::seconds(1);
  std::chrono::milliseconds longest = std::chrono::seconds(4);
  std::uint32_t longest_retry_after = 10;  // seconds
  // What one second of Retry-After is waited as (tests make every wait short).
  std::chrono::milliseconds retry_after_unit = std::chrono::seconds(1);
};

// The wait before retry number `retry` (0 for the first) after a reply whose Retry-After
// header is `retry_after` (null when it has none).
std::chrono::milliseconds retry_delay(const RetryPacing& pacing, std::uint32_t retry, const std::string* retry_after);

// The pacing every sign-in request follows: the defaults above, or what set_retry_pacing
// last set (for tests, which cannot wait seconds between retries); returns the one before.
RetryPacing retry_pacing();
RetryPacing set_retry_pacing(RetryPacing pacing);

}  // namespace ambrel::auth::grandslam
