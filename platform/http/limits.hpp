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
// The largest reply body a buffered client holds, unless its configuration says less.
inline constexpr std::size_t kMaxBufferedBody = std::size_t{16} << 20;

struct TimeLimits {
  std::chrono::milliseconds connect = kConnectLimit;
  std::chrono::milliseconds stall = kStallLimit;
  // None: the request is bounded by `connect` and `stall` alone (a large download).
  std::optional<std::chrono::milliseconds> total = kSmallReplyLimit;
};

// The limits a client is built with unless its configuration names others: the constants
// above, or what set_default_time_limits last set. Clients built before a change keep the
// limits they were built with.
TimeLimits default_time_limits();
// For tests that drive a whole flow and need its waits short; returns the limits before.
TimeLimits set_default_time_limits(TimeLimits limits);

}  // namespace platform::http
