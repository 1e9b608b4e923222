#pragma once
// Runs a coroutine on a runtime and waits for it with a deadline, so that a test whose
// peer never answers fails instead of stalling the suite.
#include <chrono>
#include <stdexcept>

#include "platform/async/runtime.hpp"

namespace fakes {

class DeadlineExceeded : public std::runtime_error {
 public:
  DeadlineExceeded() : std::runtime_error("test deadline exceeded") {}
};

// Rethrows the coroutine's exception. On timeout the runtime is shut down (abandoning
// the coroutine) and DeadlineExceeded is thrown.
template <class T>
T run_with_deadline(platform::async::Runtime& rt, platform::async::Task<T> task,
                    std::chrono::steady_clock::duration limit = std::chrono::seconds(20)) {
  auto future = platform::async::spawn_future(rt, std::move(task));
  if (future.wait_for(limit) != std::future_status::ready) {
    rt.shutdown();
    throw DeadlineExceeded();
  }
  return future.get();
}

}  // namespace fakes
