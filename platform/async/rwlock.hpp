#pragma once
// AsyncRwLock: a read-write lock for coroutines. Waiters are served first come, first
// served, so a waiting writer holds back the readers that ask after it. The guards release
// on every path out of their scope, exceptions and abandoned coroutines included; a waiter
// whose coroutine is abandoned leaves the queue (and passes on a grant it never used).
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/async/park.hpp"

namespace platform::async {

class AsyncRwLock {
 public:
  AsyncRwLock() = default;
  AsyncRwLock(const AsyncRwLock&) = delete;
  AsyncRwLock& operator=(const AsyncRwLock&) = delete;
  // Every guard must be gone before the lock.
  ~AsyncRwLock() = default;

  enum class Access { Read, Write };

  // Shared (Read) or exclusive (Write) hold on the lock while it lives; movable.
  template <Access A>
  class Guard {
   public:
    Guard(Guard&& other) noexcept : lock_(std::exchange(other.lock_, nullptr)) {}
    Guard& operator=(Guard&& other) noexcept {
      if (this != &other) {
        release();
        lock_ = std::exchange(other.lock_, nullptr);
      }
      return *this;
    }
    ~Guard() { release(); }

   private:
    friend class AsyncRwLock;
    explicit Guard(AsyncRwLock* lock) : lock_(lock) {}
    void release() {
      if (auto* lock = std::exchange(lock_, nullptr)) lock->release(A);
    }
    AsyncRwLock* lock_;
  };
  using ReadGuard = Guard<Access::Read>;
  using WriteGuard = Guard<Access::Write>;

  Task<ReadGuard> read();
  Task<WriteGuard> write();

 private:
  struct Waiter {
    Access access;
    bool granted = false;
    std::optional<detail::Waker> waker;
  };

  Task<void> acquire(Access access);
  bool can_take(Access access) const;
  void take(Access access);
  void release(Access access);
  void release_locked(std::optional<Access> access);

  std::mutex mutex_;
  std::size_t readers_ = 0;
  bool writer_ = false;
  std::deque<std::shared_ptr<Waiter>> waiters_;  // not yet granted, in arrival order
};

}  // namespace platform::async
