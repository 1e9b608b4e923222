#pragma once
// Parking one coroutine until another thread wakes it: the building block of the channels
// and the read-write lock. Boost 1.74 has no channels, so a waiting coroutine sits on a
// timer that never expires and a wake cancels it. The pending wait belongs to the
// io_context, so a runtime that shuts down destroys a parked coroutine like any other
// abandoned one and its scope guards run.
#include "platform/async/task.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <memory>

namespace platform::async::detail {

// The handle that resumes one parked coroutine. Waking cancels the timer directly rather
// than posting: the owner calls wake() under the mutex that its waiter's scope guard also
// takes, so the timer and its io_context are still alive while the cancel runs.
class Waker {
 public:
  explicit Waker(std::shared_ptr<asio::steady_timer> timer) : timer_(std::move(timer)) {}

  // Resumes the parked coroutine on its own executor; a second call does nothing.
  void wake() {
    if (auto timer = std::move(timer_)) timer->cancel();
  }

 private:
  std::shared_ptr<asio::steady_timer> timer_;
};

// Suspends the caller until the Waker handed to `enlist` is woken. `enlist` runs after the
// wait is in place, so it may wake at once; it must either do that or store the Waker where
// a waking thread finds it, both under the owner's mutex. A fresh timer per wait keeps a
// late cancel on another thread from touching a timer that is waited on again.
template <class Enlist>
Task<void> park(Enlist enlist) {
  auto timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor,
                                                    asio::steady_timer::time_point::max());
  co_await asio::async_initiate<const asio::use_awaitable_t<>, void()>(
      [&](auto handler) {
        timer->async_wait([handler = std::move(handler)](boost::system::error_code) mutable {
          std::move(handler)();
        });
        enlist(Waker(timer));
      },
      asio::use_awaitable);
}

}  // namespace platform::async::detail
