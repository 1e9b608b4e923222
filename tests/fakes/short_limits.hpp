#pragma once
// Short time limits for every HTTP client built while the guard lives, for tests that
// drive a whole flow (a sign-in, an install) into a server that never answers. The real
// limits are tens of seconds; a test waits only a fraction of one.
#include <chrono>

#include "platform/http/limits.hpp"

namespace fakes {

class ShortHttpLimits {
 public:
  explicit ShortHttpLimits(std::chrono::milliseconds stall = std::chrono::milliseconds(300),
                           std::chrono::milliseconds total = std::chrono::milliseconds(600))
      : before_(platform::http::set_default_time_limits({std::chrono::seconds(2), stall, total})) {}
  ~ShortHttpLimits() { platform::http::set_default_time_limits(before_); }
  ShortHttpLimits(const ShortHttpLimits&) = delete;
  ShortHttpLimits& operator=(const ShortHttpLimits&) = delete;

 private:
  platform::http::TimeLimits before_;
};

}  // namespace fakes
