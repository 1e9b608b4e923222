#pragma once
// A value every part of the process starts from and tests may replace for a while (a
// client's time limits, a retry's pacing): read and replaced under a lock, so a test that
// sets it while a worker reads it is no data race.
#include <mutex>
#include <utility>

namespace platform {

template <class T>
class ProcessDefault {
 public:
  ProcessDefault() = default;
  // For a value whose type has no default of the right size (a duration, a count).
  explicit ProcessDefault(T initial) : value_(std::move(initial)) {}

  T get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  // Returns the value before, for the caller to put back.
  T set(T value) {
    std::lock_guard lock(mutex_);
    return std::exchange(value_, std::move(value));
  }

 private:
  mutable std::mutex mutex_;
  T value_{};
};

}  // namespace platform
