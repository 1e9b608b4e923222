/*
 * Runs coroutines on worker threads that share one io_context, and blocking jobs on a second
 * io_context with threads of its own. A work guard keeps each loop running while it is idle.
 * Shutdown stops the first loop at once, then lets the second drain. Each thread records its
 * runtime in a thread-local before entering its loop, so code running there can find its own pool.
 */
#include "platform/async/runtime.hpp"

#include "platform/async/asio.hpp"
#include "platform/log/log.hpp"

namespace platform::async {
namespace {

constexpr std::string_view kAsyncLogTarget = "platform::async";

// Stays null on threads that no Runtime started, the fallback pool's included.
thread_local Runtime* current_runtime = nullptr;

unsigned default_workers() {
  // The standard lets this return 0 when the count is unknown.
  unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : n;
}
}  // namespace

Runtime::Runtime(unsigned workers, unsigned blocking_threads) {
  if (workers == 0) workers = default_workers();
  // 2 processors give 4 threads, 16 give 16.
  if (blocking_threads == 0) blocking_threads = std::max(4u, default_workers());
  guard_.emplace(io_.get_executor());
  blocking_guard_.emplace(blocking_io_.get_executor());
  auto run = [this](asio::io_context& io) {
    return [this, &io] {
      current_runtime = this;
      io.run();
    };
  };
  for (unsigned i = 0; i < workers; ++i) threads_.emplace_back(run(io_));
  for (unsigned i = 0; i < blocking_threads; ++i) blocking_threads_.emplace_back(run(blocking_io_));
}

Runtime::~Runtime() { shutdown(); }

// Joins every thread, so none of the runtime's own threads may call it.
void Runtime::shutdown() {
  if (stopped_) return;
  stopped_ = true;
  guard_.reset();
  io_.stop();
  for (auto& t : threads_) t.join();
  threads_.clear();
  // Blocking work already handed over still runs to its end.
  blocking_guard_.reset();
  for (auto& t : blocking_threads_) t.join();
  blocking_threads_.clear();
}

Runtime* Runtime::current() { return current_runtime; }

void Runtime::spawn(Task<void> task) {
  asio::co_spawn(io_, std::move(task), [](std::exception_ptr e) {
    if (e) detail::log_escaped_exception(e);
  });
}

asio::any_io_executor fallback_blocking_executor() {
  static asio::thread_pool pool(4);
  return pool.get_executor();
}

void detail::log_escaped_exception(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    LOG_ERROR(kAsyncLogTarget, "A task ended with an uncaught error: {}", ex.what());
  } catch (...) {
    LOG_ERROR(kAsyncLogTarget, "A task ended with an uncaught non-standard error");
  }
}

Task<void> sleep_for(std::chrono::steady_clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(use_awaitable);
}

}  // namespace platform::async
