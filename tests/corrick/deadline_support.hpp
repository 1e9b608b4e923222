#pragma once
// Runs a coroutine on a runtime from the test thread with a deadline, so a peer that
// never answers fails the test instead of stalling the suite.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>

#include "platform/async/runtime.hpp"

namespace service_tests {

inline constexpr std::chrono::seconds default_deadline{20};

template <class T>
T run_with_deadline(platform::async::Runtime& rt, platform::async::Task<T> task,
                    std::chrono::steady_clock::duration limit = default_deadline) {
  auto result = std::make_shared<std::promise<T>>();
  auto future = result->get_future();
  auto wrapper = [](platform::async::Task<T> t, std::shared_ptr<std::promise<T>> p) -> platform::async::Task<void> {
    try {
      if constexpr (std::is_void_v<T>) {
        co_await std::move(t);
        p->set_value();
      } else {
        p->set_value(co_await std::move(t));
      }
    } catch (...) {
      p->set_exception(std::current_exception());
    }
  };
  boost::asio::co_spawn(rt.executor(), wrapper(std::move(task), result), boost::asio::detached);
  if (future.wait_for(limit) == std::future_status::timeout) {
    ADD_FAILURE() << "the operation did not finish before its deadline";
    rt.shutdown();
    throw std::runtime_error("deadline passed");
  }
  return future.get();
}

}  // namespace service_tests
