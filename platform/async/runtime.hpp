#pragma once
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <type_traits>
#include <vector>

#include "platform/async/asio.hpp"

namespace platform::async {

// A multi-threaded runtime: one io_context run by a worker thread per processor, and a
// separate pool for blocking work. Destroying it stops the io_context (jobs still
// running are abandoned at their next suspension point) and joins every thread.
class Runtime {
 public:
  explicit Runtime(unsigned workers = 0, unsigned blocking_threads = 0);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::io_context& io() { return io_; }
  asio::io_context::executor_type executor() { return io_.get_executor(); }
  asio::thread_pool& blocking_pool() { return *blocking_; }

  // Starts a coroutine on the workers; an exception that escapes it is logged, never rethrown.
  void spawn(Task<void> task);

  // Stops the runtime early (idempotent); the destructor calls it.
  void shutdown();

  // The runtime whose worker or blocking thread is running the caller, if any.
  static Runtime* current();

 private:
  asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard_;
  std::unique_ptr<asio::thread_pool> blocking_;
  std::vector<std::thread> threads_;
  bool stopped_ = false;
};

// The process-wide blocking pool used when the caller runs on no runtime.
asio::thread_pool& fallback_blocking_pool();

namespace detail {
void log_escaped_exception(std::exception_ptr e);
}

template <class R>
using BlockingSlot = std::optional<std::conditional_t<std::is_void_v<R>, bool, R>>;

// Runs `f` on the blocking pool and resumes the calling coroutine on its own executor,
// with f's result or its exception.
template <class F>
auto run_blocking(F f) -> Task<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  using Slot = BlockingSlot<R>;
  auto executor = co_await asio::this_coro::executor;
  Runtime* rt = Runtime::current();
  asio::thread_pool& pool = rt ? rt->blocking_pool() : fallback_blocking_pool();
  auto init = [&pool, executor, f = std::move(f)](auto handler) mutable {
    asio::post(pool, [executor, f = std::move(f), handler = std::move(handler)]() mutable {
      std::exception_ptr err;
      Slot value;
      try {
        if constexpr (std::is_void_v<R>) {
          f();
          value.emplace(true);
        } else {
          value.emplace(f());
        }
      } catch (...) {
        err = std::current_exception();
      }
      asio::post(executor, [handler = std::move(handler), err, value = std::move(value)]() mutable {
        std::move(handler)(err, std::move(value));
      });
    });
  };
  Slot slot = co_await asio::async_initiate<const asio::use_awaitable_t<>, void(std::exception_ptr, Slot)>(
      std::move(init), use_awaitable);
  if constexpr (!std::is_void_v<R>) co_return std::move(*slot);
}

// Starts a coroutine on the runtime; the future receives its result or its exception.
template <class T>
std::future<T> spawn_future(Runtime& rt, Task<T> task) {
  auto result = std::make_shared<std::promise<T>>();
  auto future = result->get_future();
  auto wrapper = [](Task<T> t, std::shared_ptr<std::promise<T>> p) -> Task<void> {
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
  asio::co_spawn(rt.executor(), wrapper(std::move(task), result), asio::detached);
  return future;
}

// Runs a coroutine on the runtime and waits for it on the calling (non-runtime) thread:
// the one place where a plain thread blocks on a job. Its exception is rethrown here.
template <class T>
T block_on(Runtime& rt, Task<T> task) {
  return spawn_future(rt, std::move(task)).get();
}

// Sleeps the calling coroutine.
Task<void> sleep_for(std::chrono::steady_clock::duration d);

}  // namespace platform::async
