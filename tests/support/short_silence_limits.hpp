#pragma once
// Short silence limits for every device step started while the guard lives, for tests
// that drive a whole install into a device that stops answering. The real limits are a
// minute and more; a test waits a second or two.
#include <chrono>

#include "corvane/device/device.hpp"

namespace corvane::testing {

class ShortSilenceLimits {
 public:
  // The defaults leave a busy machine's TLS handshakes room within each wait.
  explicit ShortSilenceLimits(std::chrono::milliseconds reply = std::chrono::milliseconds(1500),
                              std::chrono::milliseconds installation = std::chrono::milliseconds(3000))
      : before_(device::set_silence_limits({reply, installation})) {}
  ~ShortSilenceLimits() { device::set_silence_limits(before_); }
  ShortSilenceLimits(const ShortSilenceLimits&) = delete;
  ShortSilenceLimits& operator=(const ShortSilenceLimits&) = delete;

 private:
  device::SilenceLimits before_;
};

}  // namespace corvane::testing
