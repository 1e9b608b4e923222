// The Retry-After header of a 429 reply: any bytes either read as no wait or as one
// (delta-seconds or an HTTP date), and a wait either ends the request or paces the retry
// within the pacing's bounds, never past them and never a crash.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

#include "ambrel/auth/retry_pacing.hpp"
#include "platform/http/http_date.hpp"

namespace gs = ambrel::auth::grandslam;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string header(reinterpret_cast<const char*>(data), size);
  const gs::RetryPacing pacing;
  // A fixed "now", so that a run repeats.
  const std::chrono::system_clock::time_point now{std::chrono::seconds(1'800'000'000)};
  const std::optional<std::uint64_t> asked = gs::retry_after_seconds(&header, now);
  const bool digits = !header.empty() && header.find_first_not_of("0123456789") == std::string::npos;
  if (asked && !digits && !platform::http::parse_http_date(header, now)) std::abort();
  if (gs::retry_after_too_long(pacing, asked)) return 0;
  for (std::uint32_t retry = 0; retry < 12; ++retry) {
    const auto delay = gs::retry_delay(pacing, retry, asked);
    if (delay < std::chrono::milliseconds(0)) std::abort();
    const std::chrono::milliseconds longest_asked = pacing.longest_retry_after * std::chrono::milliseconds(std::chrono::seconds(1));
    if (delay > std::max(pacing.longest, longest_asked)) std::abort();
  }
  return 0;
}
