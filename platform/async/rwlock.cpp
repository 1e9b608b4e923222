#include "platform/async/rwlock.hpp"

#include <algorithm>

namespace platform::async {

Task<AsyncRwLock::ReadGuard> AsyncRwLock::read() {
  co_await acquire(Access::Read);
  co_return ReadGuard(this);
}

Task<AsyncRwLock::WriteGuard> AsyncRwLock::write() {
  co_await acquire(Access::Write);
  co_return WriteGuard(this);
}

bool AsyncRwLock::can_take(Access access) const {
  return access == Access::Read ? !writer_ : !writer_ && readers_ == 0;
}

void AsyncRwLock::take(Access access) {
  if (access == Access::Read) {
    ++readers_;
  } else {
    writer_ = true;
  }
}

Task<void> AsyncRwLock::acquire(Access access) {
  auto me = std::make_shared<Waiter>(Waiter{access, false, std::nullopt});
  {
    std::lock_guard lock(mutex_);
    // Only an empty queue lets a newcomer in at once: that is what keeps the order fair.
    if (waiters_.empty() && can_take(access)) {
      take(access);
      co_return;
    }
    waiters_.push_back(me);
  }
  // Runs however this coroutine leaves: after its grant, or abandoned while queued or
  // between its grant and its resumption (its runtime shut down). A grant never used is
  // handed on.
  struct Leave {
    AsyncRwLock& self;
    Waiter& me;
    bool used = false;
    ~Leave() {
      std::lock_guard lock(self.mutex_);
      me.waker.reset();
      if (!me.granted) {
        std::erase_if(self.waiters_, [this](const auto& w) { return w.get() == &me; });
        // Leaving the head of the queue may let the next ones in.
        self.release_locked(std::nullopt);
      } else if (!used) {
        self.release_locked(me.access);
      }
    }
  } leave{*this, *me};
  for (;;) {
    co_await detail::park([this, &me](detail::Waker waker) {
      std::lock_guard lock(mutex_);
      if (me->granted) {
        waker.wake();
      } else {
        me->waker.emplace(std::move(waker));
      }
    });
    std::lock_guard lock(mutex_);
    if (me->granted) break;
  }
  leave.used = true;
}

void AsyncRwLock::release(Access access) {
  std::lock_guard lock(mutex_);
  release_locked(access);
}

// Gives up `access` (if any) and grants the head of the queue what it can now have: one
// writer, or every reader up to the next writer.
void AsyncRwLock::release_locked(std::optional<Access> access) {
  if (access == Access::Read) --readers_;
  if (access == Access::Write) writer_ = false;
  while (!waiters_.empty() && can_take(waiters_.front()->access)) {
    auto next = std::move(waiters_.front());
    waiters_.pop_front();
    take(next->access);
    next->granted = true;
    if (next->waker) std::exchange(next->waker, std::nullopt)->wake();
  }
}

}  // namespace platform::async
