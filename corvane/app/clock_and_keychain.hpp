#pragma once
// The window's seams besides its jobs: the two clocks it reads, and the keychain's read
// and removal of the remembered password. Production code reads the system clocks and the
// desktop keychain; tests set the time and fill a keychain of their own.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "platform/crypto/secret.hpp"

namespace corvane::app {

class Clock {
 public:
  virtual ~Clock() = default;
  // For the timers: never jumps with the wall clock.
  virtual std::chrono::steady_clock::time_point mono() const = 0;
  // Whole seconds since the Unix epoch, 0 before it: for signature expiry.
  virtual std::uint64_t wall() const = 0;
};

class SystemClock : public Clock {
 public:
  std::chrono::steady_clock::time_point mono() const override;
  std::uint64_t wall() const override;
};

// The remembered password of an Apple ID, or none.
using KeychainRead = std::function<std::optional<platform::crypto::SecretString>(std::string_view apple_id)>;
// Forgets the remembered password of an Apple ID. Never fails toward the window: a
// failure reaches only the process log.
using KeychainRemove = std::function<void(std::string_view apple_id)>;

}  // namespace corvane::app
