#pragma once
// Inside the HTTP client: what a transfer shares between the transfer thread and the task
// that pulls its body. The transfer thread fills `buffer` as pieces arrive and
// pauses curl once kStreamBuffer bytes wait untaken; the task takes everything waiting at
// once and asks the thread to resume. Every field is guarded by `mutex` except the two
// flags the thread polls.
#include <atomic>
#include <cstddef>
#include <exception>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/async/park.hpp"
#include "platform/http/headers.hpp"
#include "platform/http/message.hpp"

namespace platform::http::detail {

inline constexpr std::size_t kStreamBuffer = std::size_t{1} << 20;

struct BodyStream {
  std::mutex mutex;

  // The final reply's head, once its header block is complete.
  bool head_ready = false;
  int status = 0;
  Version version = Version::Unknown;
  Url url;
  HeaderMap headers;

  Bytes buffer;  // arrived and not yet taken
  bool ended = false;
  // With head_ready: why the body broke off. Without: why no reply came.
  std::exception_ptr error;
  bool paused = false;  // curl holds back the piece that did not fit

  std::optional<async::detail::Waker> waiting;

  // Set by the task, read by the transfer thread.
  std::atomic<bool> resume{false};
  std::atomic<bool> cancelled{false};

  void wake_locked() {
    if (waiting) std::exchange(waiting, std::nullopt)->wake();
  }
};

}  // namespace platform::http::detail
