/*
 * Keeps the process-wide default time limits in one holder, which the getter reads and the setter
 * replaces.
 */
#include "platform/http/limits.hpp"

#include "platform/process_default.hpp"

namespace platform::http {
namespace {

ProcessDefault<TimeLimits> current_limits;

}  // namespace

TimeLimits default_time_limits() { return current_limits.get(); }

TimeLimits set_default_time_limits(TimeLimits limits) { return current_limits.set(limits); }

}  // namespace platform::http
