#pragma once
#include "platform/async/task.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <chrono>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <stdexcept>
#include <type_traits>
#include <variant>
#include <vector>

#include "platform/async/channel.hpp"

namespace platform::async {

// A multi-threaded runtime: one io_context run by a worker thread per processor, and a
// separate pool of threads for blocking work. Destroying it stops the io_context (jobs
// still running are abandoned at their next suspension point), lets the blocking threads
// finish what was handed to them, and joins every thread.
class Runtime {
 public:
  explicit Runtime(unsigned workers = 0, unsigned blocking_threads = 0);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::io_context& io() { return io_; }
  asio::io_context::executor_type executor() { return io_.get_executor(); }
  asio::io_context::executor_type blocking_executor() { return blocking_io_.get_executor(); }

  // Starts a coroutine on the workers; an exception that escapes it is logged, never rethrown.
  void spawn(Task<void> task);

  // Stops the runtime early (idempotent); the destructor calls it.
  void shutdown();

  // The runtime whose worker or blocking thread is running the caller, if any.
  static Runtime* current();

 private:
  asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard_;
  // Declared after io_ so that blocking work, which may wake coroutines parked on io_,
  // is gone before it.
  asio::io_context blocking_io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> blocking_guard_;
  std::vector<std::thread> threads_;
  std::vector<std::thread> blocking_threads_;
  bool stopped_ = false;
};

// The executor for blocking work of a caller on no runtime: a process-wide pool.
asio::any_io_executor fallback_blocking_executor();

namespace detail {
void log_escaped_exception(std::exception_ptr e);

template <class R>
using BlockingValue = std::conditional_t<std::is_void_v<R>, std::monostate, R>;
template <class R>
using BlockingOutcome = std::variant<BlockingValue<R>, std::exception_ptr>;
}  // namespace detail

// Runs `f` on the blocking pool (the caller's runtime's, else the fallback) and resumes the
// calling coroutine on its own executor with f's result or its exception.
template <class F>
auto run_blocking(F f) -> Task<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  using Outcome = detail::BlockingOutcome<R>;
  auto [done, outcome] = make_oneshot<Outcome>();
  Runtime* rt = Runtime::current();
  asio::any_io_executor pool = rt ? asio::any_io_executor(rt->blocking_executor()) : fallback_blocking_executor();
  asio::post(pool, [f = std::move(f), done = std::move(done)]() mutable {
    std::optional<Outcome> result;
    try {
      if constexpr (std::is_void_v<R>) {
        f();
        result.emplace(std::in_place_index<0>);
      } else {
        result.emplace(std::in_place_index<0>, f());
      }
    } catch (...) {
      result.emplace(std::in_place_index<1>, std::current_exception());
    }
    done.send(std::move(*result));
  });
  std::optional<Outcome> result = co_await outcome.receive();
  // The pool destroys work it never ran only when it shuts down.
  if (!result) throw std::runtime_error("blocking work was dropped before it ran");
  if (result->index() == 1) std::rethrow_exception(std::get<1>(*result));
  if constexpr (!std::is_void_v<R>) co_return std::move(std::get<0>(*result));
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
