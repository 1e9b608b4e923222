// The Retry-After header of a 429 reply: any bytes either read as no delta-seconds or as
// a wait, and a wait either ends the request or paces the retry within the pacing's
// bounds, never past them and never a crash.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

#include "ambrel/auth/retry_pacing.hpp"

namespace gs = ambrel::auth::grandslam;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string header(reinterpret_cast<const char*>(data), size);
  const gs::RetryPacing pacing;
  const std::optional<std::uint64_t> asked = gs::retry_after_seconds(&header);
  if (asked && (header.empty() || header.find_first_not_of("0123456789") != std::string::npos)) std::abort();
  if (gs::retry_after_too_long(pacing, asked)) return 0;
  for (std::uint32_t retry = 0; retry < 12; ++retry) {
    const auto delay = gs::retry_delay(pacing, retry, asked);
    if (delay < std::chrono::milliseconds(0)) std::abort();
    const std::chrono::milliseconds longest_asked = pacing.longest_retry_after * pacing.retry_after_unit;
    if (delay > std::max(pacing.longest, longest_asked)) std::abort();
  }
  return 0;
}
