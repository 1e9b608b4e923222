#include "ambrel/auth/retry_pacing.hpp"

#include <algorithm>

#include "platform/process_default.hpp"

namespace ambrel::auth::grandslam {
namespace {

platform::ProcessDefault<RetryPacing> current_pacing;

}  // namespace

std::chrono::milliseconds retry_delay(const RetryPacing& pacing, std::uint32_t retry, const std::string* retry_after) {
  // Only delta-seconds are honoured; a date or a long wait falls back to the growing delay.
  if (retry_after && !retry_after->empty() && retry_after->size() <= 9 &&
      std::all_of(retry_after->begin(), retry_after->end(), [](char c) { return c >= '0' && c <= '9'; })) {
    const auto seconds = static_cast<std::uint32_t>(std::stoul(*retry_after));
    if (seconds <= pacing.longest_retry_after) return seconds * pacing.retry_after_unit;
  }
  std::chrono::milliseconds delay = pacing.first;
  for (std::uint32_t i = 0; i < retry && delay < pacing.longest; ++i) delay *= 2;
  return std::min(delay, pacing.longest);
}

RetryPacing retry_pacing() { return current_pacing.get(); }

RetryPacing set_retry_pacing(RetryPacing pacing) { return current_pacing.set(pacing); }

}  // namespace ambrel::auth::grandslam
