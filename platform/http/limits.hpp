#pragma once
// How long a transfer may wait on its server and how much of a reply is held whole: the
// bounds every client of the process starts from, each in one named constant. A server
// that accepts a request and then says nothing must end the request with an error the
// user sees, never leave it waiting for good.
#include <chrono>
#include <cstddef>
#include <optional>

namespace platform::http {

// Reaching the server: name, TCP connection and TLS handshake together.
inline constexpr std::chrono::milliseconds kConnectLimit = std::chrono::seconds(15);
// A transfer in which no byte moved either way for this long has stalled. A paused
// stream (its reader busy with the last piece) is not waiting on the server.
inline constexpr std::chrono::milliseconds kStallLimit = std::chrono::seconds(30);
// The whole of a request whose reply is small (a document, a property list).
inline constexpr std::chrono::milliseconds kSmallReplyLimit = std::chrono::seconds(60);
// The final reply's head (status line and headers), for every request: a download without
// a whole-request limit waits for its head no longer than a small reply takes whole.
inline constexpr std::chrono::milliseconds kReplyHeadLimit = kSmallReplyLimit;
// The slowest a transfer may go once its head is in: a server that sends a byte now and
// then, each before the stall limit passes, must not keep a download alive for good. At
// least this many bytes a second on average over each window of kLowSpeedWindow; a paused
// stream starts its window again when it resumes.
inline constexpr std::size_t kLowSpeedRate = 1024;
inline constexpr std::chrono::milliseconds kLowSpeedWindow = std::chrono::seconds(60);
// The largest reply body a buffered client holds, unless its configuration says less.
inline constexpr std::size_t kMaxBufferedBody = std::size_t{16} << 20;

struct LowSpeedLimit {
  std::size_t bytes_per_second = kLowSpeedRate;
  std::chrono::milliseconds window = kLowSpeedWindow;
};

struct TimeLimits {
  std::chrono::milliseconds connect = kConnectLimit;
  std::chrono::milliseconds stall = kStallLimit;
  // None: the request is bounded by the other limits alone (a large download).
  std::optional<std::chrono::milliseconds> total = kSmallReplyLimit;
  std::chrono::milliseconds head = kReplyHeadLimit;
  LowSpeedLimit low_speed{};
};

// The limits a client is built with unless its configuration names others: the constants
// above, or what set_default_time_limits last set. Clients built before a change keep the
// limits they were built with.
TimeLimits default_time_limits();
// For tests that drive a whole flow and need its waits short; returns the limits before.
TimeLimits set_default_time_limits(TimeLimits limits);

}  // namespace platform::http
