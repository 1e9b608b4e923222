#include "platform/http/limits.hpp"

#include <mutex>

namespace platform::http {
namespace {

std::mutex limits_mutex;
TimeLimits current_limits;

}  // namespace

TimeLimits default_time_limits() {
  std::lock_guard lock(limits_mutex);
  return current_limits;
}

TimeLimits set_default_time_limits(TimeLimits limits) {
  std::lock_guard lock(limits_mutex);
  TimeLimits before = current_limits;
  current_limits = limits;
  return before;
}

}  // namespace platform::http
