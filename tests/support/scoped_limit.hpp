#pragma once
// A time limit that a program-wide setter changes (and returns the one before), set for
// the life of an object: for tests that shorten a wait instead of sitting through it.
//
//   ScopedLimit wait(settings::set_unique_ids_lock_wait, std::chrono::milliseconds(300));
#include <chrono>

namespace corvane::testing {

class ScopedLimit {
 public:
  using Setter = std::chrono::milliseconds (*)(std::chrono::milliseconds);
  ScopedLimit(Setter set, std::chrono::milliseconds limit) : set_(set), before_(set(limit)) {}
  ~ScopedLimit() { set_(before_); }
  ScopedLimit(const ScopedLimit&) = delete;
  ScopedLimit& operator=(const ScopedLimit&) = delete;

 private:
  Setter set_;
  std::chrono::milliseconds before_;
};

}  // namespace corvane::testing
