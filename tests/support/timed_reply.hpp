#pragma once
// A reply read whole, or the HttpError that ended it, with how long it took from the first
// await: for tests of the HTTP client's time limits.
//
//   TimedReply got = co_await timed_reply(client.send(std::move(request)));
//   EXPECT_THAT(got.failure, HasSubstr("timed out: no data for 250 ms"));
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

#include "platform/async/task.hpp"
#include "platform/http/error.hpp"
#include "platform/http/message.hpp"
#include "tests/support/nested_chain.hpp"

namespace corvane::testing {

struct TimedReply {
  std::string failure;  // the HttpError's chain; empty when the body came whole
  std::optional<platform::http::HttpError::Kind> kind;
  std::size_t body_size = 0;
  std::chrono::milliseconds took{};
};

inline platform::async::Task<TimedReply> timed_reply(platform::async::Task<platform::http::Response> sending) {
  TimedReply out;
  const auto start = std::chrono::steady_clock::now();
  try {
    platform::http::Response reply = co_await std::move(sending);
    out.body_size = reply.bytes().size();
  } catch (const platform::http::HttpError& e) {
    out.failure = chain_of(e);
    out.kind = e.kind();
  }
  out.took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  co_return out;
}

}  // namespace corvane::testing
