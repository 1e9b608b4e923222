#include "corrick/silence.hpp"

#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <string>

#include "platform/async/asio.hpp"

namespace corrick {
namespace {

class SilenceCategory final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "corrick.silence"; }
  std::string message(int) const override { return std::string(kDeviceStoppedAnswering); }
};

// What a socket shares with the timer of its current wait. The timer and the counters
// are used on the socket's strand only; the lock guards `close` against the socket going
// away (on any thread) while the timer fires.
struct SilenceState {
  SilenceState(boost::asio::any_io_executor strand, std::function<void()> close)
      : timer(std::move(strand)), close(std::move(close)) {}

  boost::asio::steady_timer timer;
  std::mutex mutex;
  std::function<void()> close;  // closes the watched socket; cleared when it goes
  std::uint64_t wait = 0;       // numbers the waits, so that a late timer knows its wait ended
  bool expired = false;
};

// Forwards every operation to the watched socket, each read and write on a strand of the
// socket's own, where its timer fires too: closing a socket while another thread starts
// an operation on it would race.
class SilenceBoundedSocket final : public ForwardingDeviceSocket {
 public:
  SilenceBoundedSocket(std::unique_ptr<DeviceSocket> watched, std::function<void()> close,
                       std::chrono::steady_clock::duration limit)
      : ForwardingDeviceSocket(std::move(watched)),
        strand_(boost::asio::make_strand(inner().get_executor())),
        state_(std::make_shared<SilenceState>(strand_, std::move(close))),
        limit_(limit) {}

  ~SilenceBoundedSocket() override {
    {
      std::lock_guard lock(state_->mutex);
      state_->close = nullptr;
    }
    boost::asio::post(strand_, [state = state_] { state->timer.cancel(); });
  }

  Task<std::size_t> read_some(std::span<std::uint8_t> buffer) override { return on_strand(inner().read_some(buffer)); }
  Task<std::size_t> write_some(std::span<const std::uint8_t> buffer) override {
    return on_strand(inner().write_some(buffer));
  }
  Task<std::size_t> write_vectored(std::span<const std::span<const std::uint8_t>> buffers) override {
    return on_strand(inner().write_vectored(buffers));
  }
  Task<void> connecting(Task<void> attempt) override { co_await on_strand(as_wait(std::move(attempt))); }

 private:
  Task<std::size_t> on_strand(Task<std::size_t> operation) {
    return boost::asio::co_spawn(strand_, timed(std::move(operation)), boost::asio::use_awaitable);
  }

  static Task<std::size_t> as_wait(Task<void> attempt) {
    co_await std::move(attempt);
    co_return 0;
  }

  // Runs on the strand: the operation, with the socket closed when it waits too long.
  Task<std::size_t> timed(Task<std::size_t> operation) {
    std::uint64_t wait = 0;
    {
      std::lock_guard lock(state_->mutex);
      if (state_->expired) throw boost::system::system_error(silence_error());
      wait = ++state_->wait;
    }
    state_->timer.expires_after(limit_);
    state_->timer.async_wait([state = state_, wait](const boost::system::error_code& ec) {
      if (ec) return;
      std::lock_guard lock(state->mutex);
      if (state->wait != wait) return;
      state->expired = true;
      if (state->close) state->close();
    });
    std::exception_ptr failure;
    std::size_t moved = 0;
    try {
      moved = co_await std::move(operation);
    } catch (...) {
      failure = std::current_exception();
    }
    bool expired = false;
    {
      std::lock_guard lock(state_->mutex);
      ++state_->wait;
      expired = state_->expired;
    }
    state_->timer.cancel();
    // Whatever the closed socket made of the cut-short wait, the cause is the silence.
    if (expired) throw boost::system::system_error(silence_error());
    if (failure) std::rethrow_exception(failure);
    co_return moved;
  }

  boost::asio::any_io_executor strand_;
  std::shared_ptr<SilenceState> state_;
  std::chrono::steady_clock::duration limit_;
};

}  // namespace

boost::system::error_code silence_error() {
  static const SilenceCategory category;
  return {1, category};
}

std::unique_ptr<ForwardingDeviceSocket> SilenceWatch::bind(std::unique_ptr<DeviceSocket> socket,
                                                          std::function<void()> close) {
  return std::make_unique<SilenceBoundedSocket>(std::move(socket), std::move(close), limit_);
}

}  // namespace corrick
