#pragma once
// How a sign-in request waits before it is sent again after HTTP 429 Too Many Requests:
// as long as the reply's Retry-After says, when that is a whole number of seconds up to
// `longest_retry_after`; otherwise `first`, doubled for each later retry up to `longest`.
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
  // What one second of Retry-After is waited as (tests make every wait short).
  std::chrono::milliseconds retry_after_unit = std::chrono::seconds(1);
};

// The seconds a Retry-After header asks for when it is delta-seconds (ASCII digits only;
// a number past 64 bits reads as the largest one); none without the header, for an HTTP
// date or for anything else.
std::optional<std::uint64_t> retry_after_seconds(const std::string* retry_after);

// Whether a reply that asked for `asked` seconds is given up on instead of retried.
bool retry_after_too_long(const RetryPacing& pacing, std::optional<std::uint64_t> asked);

// The wait before retry number `retry` (0 for the first) after a reply that asked for
// `asked` seconds (none when its Retry-After gave no delta-seconds): that many seconds
// when not too long, else the growing delay.
std::chrono::milliseconds retry_delay(const RetryPacing& pacing, std::uint32_t retry, std::optional<std::uint64_t> asked);

// The pacing every sign-in request follows: the defaults above, or what set_retry_pacing
// last set (for tests, which cannot wait seconds between retries); returns the one before.
RetryPacing retry_pacing();
RetryPacing set_retry_pacing(RetryPacing pacing);

}  // namespace ambrel::auth::grandslam
