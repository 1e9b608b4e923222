#pragma once
// Channels between threads and coroutines: UnboundedChannel<T> (many senders, one
// receiver) and Oneshot<T> (one value, once). Sending never blocks and works from any
// thread; receiving is `co_await receive()` on a runtime or `try_receive()` from a thread
// that must not wait (the window). A receiver that is gone drops what is sent after it; a
// receive after every sender is gone and the queue is drained yields no value.
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/async/park.hpp"

namespace platform::async {
namespace detail {

// State shared by the ends of one channel.
template <class T>
struct ChannelState {
  std::mutex mutex;
  std::deque<T> queue;
  std::size_t senders = 1;
  bool receiver_alive = true;
  std::optional<Waker> waiting;  // the parked receive, if any

  void wake_receiver() {
    if (waiting) std::exchange(waiting, std::nullopt)->wake();
  }

  // Returns false (and drops the value) once the receiver is gone.
  bool push(T&& value) {
    std::lock_guard lock(mutex);
    if (!receiver_alive) return false;
    queue.push_back(std::move(value));
    wake_receiver();
    return true;
  }

  void add_sender() {
    std::lock_guard lock(mutex);
    ++senders;
  }

  void drop_sender() {
    std::lock_guard lock(mutex);
    if (--senders == 0) wake_receiver();
  }
};

template <class T>
class ChannelReceiver {
 public:
  explicit ChannelReceiver(std::shared_ptr<ChannelState<T>> state) : state_(std::move(state)) {}
  ChannelReceiver(ChannelReceiver&&) noexcept = default;
  ChannelReceiver& operator=(ChannelReceiver&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~ChannelReceiver() { close(); }

  // The next value, waiting for one; no value once every sender is gone and the queue is
  // empty. One receive at a time; the receiver must outlive it.
  Task<std::optional<T>> receive() {
    auto state = state_;
    for (;;) {
      {
        std::lock_guard lock(state->mutex);
        // Straight from the queue into the result: GCC 12 at -O2 takes a named optional
        // moved into a coroutine's result for one that may be uninitialized.
        if (!state->queue.empty()) co_return pop_locked(*state);
        if (state->senders == 0) co_return std::nullopt;
      }
      // A receive abandoned while parked (its runtime shut down) leaves no waker behind.
      struct Unpark {
        ChannelState<T>& s;
        ~Unpark() {
          std::lock_guard lock(s.mutex);
          s.waiting.reset();
        }
      } unpark{*state};
      co_await detail::park([&state](Waker waker) {
        std::lock_guard lock(state->mutex);
        if (!state->queue.empty() || state->senders == 0) {
          waker.wake();
        } else {
          state->waiting.emplace(std::move(waker));
        }
      });
    }
  }

  // The next value if one is queued, without waiting.
  std::optional<T> try_receive() {
    std::lock_guard lock(state_->mutex);
    return pop_locked(*state_);
  }

 private:
  static std::optional<T> pop_locked(ChannelState<T>& s) {
    if (s.queue.empty()) return std::nullopt;
    std::optional<T> value(std::move(s.queue.front()));
    s.queue.pop_front();
    return value;
  }

  // Values still queued are destroyed outside the lock: their destructors may do anything.
  void close() {
    if (!state_) return;
    std::deque<T> left;
    {
      std::lock_guard lock(state_->mutex);
      state_->receiver_alive = false;
      left.swap(state_->queue);
    }
    state_.reset();
  }

  std::shared_ptr<ChannelState<T>> state_;
};

// One sender's hold on the channel: the receiver sees the channel closed once every hold
// is released (destroyed, or spent by a oneshot send).
template <class T>
class SenderHold {
 public:
  explicit SenderHold(std::shared_ptr<ChannelState<T>> state) : state_(std::move(state)) {}
  SenderHold(SenderHold&&) noexcept = default;
  SenderHold& operator=(SenderHold other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~SenderHold() { release(); }

 protected:
  // Another hold on the same channel.
  SenderHold duplicate() const {
    if (state_) state_->add_sender();
    return SenderHold(state_);
  }
  void release() {
    if (auto state = std::exchange(state_, nullptr)) state->drop_sender();
  }
  std::shared_ptr<ChannelState<T>> state_;
};

template <class Channel, class T>
std::pair<typename Channel::Sender, typename Channel::Receiver> make_channel() {
  auto state = std::make_shared<ChannelState<T>>();
  return {typename Channel::Sender(state), typename Channel::Receiver(state)};
}

}  // namespace detail

// Many producers, one consumer, no bound. Make one with make_unbounded_channel<T>().
template <class T>
struct UnboundedChannel {
  // Copyable; the channel counts as closed for the receiver once every copy is gone.
  class Sender : public detail::SenderHold<T> {
   public:
    using detail::SenderHold<T>::SenderHold;
    Sender(const Sender& other) : detail::SenderHold<T>(other.duplicate()) {}
    Sender(Sender&&) noexcept = default;
    Sender& operator=(Sender other) noexcept {
      detail::SenderHold<T>::operator=(std::move(other));
      return *this;
    }

    // Queues the value without blocking; false (the value dropped) if the receiver is gone.
    bool send(T value) const { return this->state_->push(std::move(value)); }
  };
  using Receiver = detail::ChannelReceiver<T>;
};

template <class T>
std::pair<typename UnboundedChannel<T>::Sender, typename UnboundedChannel<T>::Receiver> make_unbounded_channel() {
  return detail::make_channel<UnboundedChannel<T>, T>();
}

// One value from any thread to one awaiter. Make one with make_oneshot<T>(); a sender
// destroyed without sending reads as no value.
template <class T>
struct Oneshot {
  class Sender : public detail::SenderHold<T> {
   public:
    using detail::SenderHold<T>::SenderHold;

    // Delivers the value and spends the sender; false if the receiver is gone.
    bool send(T value) {
      const bool delivered = this->state_->push(std::move(value));
      this->release();
      return delivered;
    }
  };
  using Receiver = detail::ChannelReceiver<T>;
};

template <class T>
std::pair<typename Oneshot<T>::Sender, typename Oneshot<T>::Receiver> make_oneshot() {
  return detail::make_channel<Oneshot<T>, T>();
}

}  // namespace platform::async
