/*
 * Exercises the coroutine runtime, its channels and its read-write lock through their public
 * calls. Tests that need other threads build a Runtime and wait with block_on. Tests that depend
 * on the exact order of resumptions use Driver, where a coroutine advances on the test thread only
 * while its io_context is being run. The lock tests park coroutines inside the lock until a
 * oneshot wakes them, and read from a shared log who got in and when. Destroying a Driver destroys
 * the coroutine frames still suspended in it, which is how the abandonment tests drop work
 * halfway.
 */
#include <gtest/gtest.h>

#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/async/channel.hpp"
#include "platform/async/runtime.hpp"
#include "platform/async/rwlock.hpp"

using namespace platform::async;

TEST(Runtime, RunBlockingResumesWithResultOrException) {
  Runtime rt(2, 2);
  auto work = []() -> Task<int> {
    auto before = std::this_thread::get_id();
    std::thread::id pool_thread;
    // Capturing locals by reference works here because this coroutine stays suspended, and its
    // frame alive, until the callable has finished on the other thread.
    int v = co_await run_blocking([&] {
      pool_thread = std::this_thread::get_id();
      return 41;
    });
    EXPECT_NE(pool_thread, before);
    // A callable that returns nothing can be awaited too, and the coroutine goes on to return 41 +
    // 1 = 42.
    co_await run_blocking([] {});
    co_return v + 1;
  };
  EXPECT_EQ(block_on(rt, work()), 42);

  auto failing = []() -> Task<int> {
    co_return co_await run_blocking([]() -> int { throw std::runtime_error("disk gone"); });
  };
  // EXPECT_THROW checks the type only, so the inner handler checks the message and rethrows for
  // the outer check to see.
  EXPECT_THROW(
      {
        try {
          block_on(rt, failing());
        } catch (const std::runtime_error& e) {
          EXPECT_STREQ(e.what(), "disk gone");
          throw;
        }
      },
      std::runtime_error);
}

TEST(Runtime, BlockingThreadsKnowTheirRuntime) {
  Runtime rt(1, 2);
  auto work = []() -> Task<bool> {
    // Read on the thread that runs the coroutine, then compared with what the blocking thread sees
    // as its own current runtime.
    Runtime* mine = Runtime::current();
    co_return co_await run_blocking([mine] { return Runtime::current() == mine; });
  };
  EXPECT_TRUE(block_on(rt, work()));
}

namespace {

// Drives coroutines on the test thread, so a test decides exactly when they run.
struct Driver {
  asio::io_context io;
  // Exceptions that escaped a spawned coroutine, in the order the coroutines ended; without this
  // they would go unnoticed by the test.
  std::vector<std::exception_ptr> errors;

  // Only queues the coroutine; its first step runs in the next settle. The completion handler
  // keeps a pointer to this Driver, so a Driver must not be moved once it has spawned something.
  void spawn(Task<void> task) {
    asio::co_spawn(io, std::move(task), [this](std::exception_ptr e) {
      if (e) errors.push_back(e);
    });
  }
  void settle() {
    // An io_context that ran out of work is stopped, and poll would return at once without running
    // anything new, so each round restarts it first.
    io.restart();
    // Runs what is ready, including handlers queued meanwhile, and returns instead of waiting once
    // the coroutines left are all parked.
    io.poll();
  }
};

}  // namespace

TEST(UnboundedChannel, KeepsEachProducersOrderAndEndsWhenEverySenderIsGone) {
  constexpr int producers = 4, per_producer = 2000;
  Runtime rt(2, 1);
  auto [tx, rx] = make_unbounded_channel<std::pair<int, int>>();
  std::vector<std::thread> threads;
  for (int p = 0; p < producers; ++p) {
    threads.emplace_back([p, tx = tx] {
      for (int i = 0; i < per_producer; ++i) EXPECT_TRUE(tx.send({p, i}));
    });
  }
  { auto last = std::move(tx); }  // the threads hold the only senders now
  auto consume = [](UnboundedChannel<std::pair<int, int>>::Receiver& rx) -> Task<std::vector<int>> {
    std::vector<int> next(producers, 0);
    // The loop ends on the empty optional, which comes only after the last producer thread has
    // destroyed its copy of the sender and the queue is drained.
    while (auto item = co_await rx.receive()) {
      auto [p, i] = *item;
      // Items of different producers may interleave freely, but within one producer the numbers
      // must run 0, 1, 2 and so on; a lost, repeated or swapped item shows up here.
      EXPECT_EQ(i, next[p]) << "producer " << p;
      // Continues from the number received rather than the one expected, so one gap is reported
      // once and not again for each later item.
      next[p] = i + 1;
    }
    co_return next;
  };
  auto counts = block_on(rt, consume(rx));
  for (auto& t : threads) t.join();
  EXPECT_EQ(counts, std::vector<int>(producers, per_producer));
}

TEST(UnboundedChannel, TryReceiveAndClosing) {
  auto [tx, rx] = make_unbounded_channel<int>();
  EXPECT_EQ(rx.try_receive(), std::nullopt);
  // Two senders feed one queue, so 1 from the copy and 2 from the original must come out in the
  // order they were sent.
  auto copy = tx;
  EXPECT_TRUE(copy.send(1));
  EXPECT_TRUE(tx.send(2));
  { auto gone = std::move(copy); }
  EXPECT_EQ(rx.try_receive(), 1);
  EXPECT_EQ(rx.try_receive(), 2);
  EXPECT_EQ(rx.try_receive(), std::nullopt);

  // What is queued when the senders go is still received; then the channel reads as closed.
  EXPECT_TRUE(tx.send(3));
  { auto gone = std::move(tx); }
  Runtime rt(1, 1);
  auto drain = [](UnboundedChannel<int>::Receiver& rx) -> Task<std::vector<std::optional<int>>> {
    std::vector<std::optional<int>> got;
    got.push_back(co_await rx.receive());
    got.push_back(co_await rx.receive());
    co_return got;
  };
  // The first receive takes the 3 left in the queue, the second finds it empty with no sender left
  // and reads nullopt instead of waiting.
  EXPECT_EQ(block_on(rt, drain(rx)), (std::vector<std::optional<int>>{3, std::nullopt}));
}

TEST(UnboundedChannel, SendsAfterTheReceiverIsGoneAreDropped) {
  auto value = std::make_shared<int>(7);
  auto [tx, rx] = make_unbounded_channel<std::shared_ptr<int>>();
  EXPECT_TRUE(tx.send(value));
  { auto gone = std::move(rx); }
  // The queue held the second reference; a count of 1 means that destroying the receiver also
  // destroyed what was queued.
  EXPECT_EQ(value.use_count(), 1) << "a queued value outlived its receiver";
  EXPECT_FALSE(tx.send(value));
  EXPECT_EQ(value.use_count(), 1) << "a value sent to nobody was kept";
}

TEST(UnboundedChannel, ParkedReceiveWakesForAValueOrTheLastSender) {
  Driver d;
  auto [tx, rx] = make_unbounded_channel<int>();
  std::vector<std::optional<int>> got;
  // The lambda object is a temporary that dies at the end of this statement, so what the coroutine
  // needs comes in as parameters, which its frame keeps, and not as captures.
  d.spawn([](auto& rx, auto& got) -> Task<void> {
    got.push_back(co_await rx.receive());
    got.push_back(co_await rx.receive());
  }(rx, got));
  d.settle();
  EXPECT_TRUE(got.empty());
  // The thread borrows the sender, so its end does not close the channel. Joining before settle
  // means the wake is already queued when the coroutine gets its turn.
  std::thread([&tx = tx] { tx.send(5); }).join();
  d.settle();
  EXPECT_EQ(got, std::vector<std::optional<int>>{5});
  // Here the thread owns the last sender and destroys it unused, so the second receive wakes with
  // no value.
  std::thread([tx = std::move(tx)] {}).join();
  d.settle();
  EXPECT_EQ(got, (std::vector<std::optional<int>>{5, std::nullopt}));
  EXPECT_TRUE(d.errors.empty());
}

TEST(UnboundedChannel, AbandonedReceiveLeavesNothingBehind) {
  // The receiver outlives the runtime that abandoned its receive, then the senders send:
  // a wake aimed at the abandoned receive would touch a timer that no longer exists.
  auto [tx, rx] = make_unbounded_channel<int>();
  {
    Driver d;
    d.spawn([](auto& rx) -> Task<void> { co_await rx.receive(); }(rx));
    d.settle();
  }
  EXPECT_TRUE(tx.send(1));
  EXPECT_EQ(rx.try_receive(), 1);

  // A receiver that lives in the abandoned coroutine is gone with it.
  auto [tx2, rx2] = make_unbounded_channel<int>();
  {
    Driver d;
    // Taking the receiver by value moves it into the coroutine frame, so destroying the Driver
    // destroys the receiver as well and the later send reports false.
    d.spawn([](auto rx) -> Task<void> { co_await rx.receive(); }(std::move(rx2)));
    d.settle();
  }
  EXPECT_FALSE(tx2.send(1));
}

TEST(Oneshot, DeliversOnceOrReadsAsNoValueWhenTheSenderIsDropped) {
  Runtime rt(1, 1);
  auto receive = [](Oneshot<std::string>::Receiver rx) -> Task<std::optional<std::string>> {
    co_return co_await rx.receive();
  };
  {
    auto [tx, rx] = make_oneshot<std::string>();
    std::thread t([tx = std::move(tx)]() mutable { EXPECT_TRUE(tx.send("paired")); });
    EXPECT_EQ(block_on(rt, receive(std::move(rx))), "paired");
    t.join();
  }
  {
    auto [tx, rx] = make_oneshot<std::string>();
    // The sender dies with the thread without having sent, which the receiver must read as no
    // value rather than wait for ever.
    std::thread([tx = std::move(tx)] {}).join();
    EXPECT_EQ(block_on(rt, receive(std::move(rx))), std::nullopt);
  }
  {
    auto [tx, rx] = make_oneshot<std::string>();
    { auto gone = std::move(rx); }
    EXPECT_FALSE(tx.send("late"));
  }
}

namespace {

// Takes the lock, notes that it got it, and holds it until told to let go.
Task<void> hold(AsyncRwLock& lock, AsyncRwLock::Access access, std::string name,
                std::vector<std::string>& log, Oneshot<int>::Receiver until) {
  // The references captured here point into the frame of hold, which outlives this inner coroutine
  // because hold awaits it to the end.
  auto note_and_wait = [&]() -> Task<void> {
    log.push_back(name);
    // Either a value or the loss of the sender ends the wait, so dropping the sender also makes
    // the holder let go.
    co_await until.receive();
  };
  if (access == AsyncRwLock::Access::Read) {
    auto guard = co_await lock.read();
    co_await note_and_wait();
  } else {
    auto guard = co_await lock.write();
    co_await note_and_wait();
  }
}

// Takes the lock for writing and lets go at once.
Task<void> write_once(AsyncRwLock& lock, bool& got) {
  auto guard = co_await lock.write();
  got = true;
}

}  // namespace

TEST(AsyncRwLock, ServesInArrivalOrderSoAWaitingWriterHoldsBackLaterReaders) {
  using enum AsyncRwLock::Access;
  AsyncRwLock lock;
  Driver d;
  std::vector<std::string> log;
  std::map<std::string, Oneshot<int>::Sender> release;
  auto start = [&](AsyncRwLock::Access access, std::string name) {
    auto [tx, rx] = make_oneshot<int>();
    release.emplace(name, std::move(tx));
    // Settling after each spawn lets the coroutine reach the lock before the next one starts, so
    // arrival order is the order of the start calls.
    d.spawn(hold(lock, access, name, log, std::move(rx)));
    d.settle();
  };
  start(Read, "r1");
  start(Read, "r2");  // readers share while no writer waits
  start(Write, "w1");
  start(Read, "r3");  // behind the waiting writer, though only readers hold the lock
  start(Read, "r4");
  start(Write, "w2");
  EXPECT_EQ(log, (std::vector<std::string>{"r1", "r2"}));

  auto let_go = [&](const std::string& name) {
    // Extracting takes the sender out of the map, so each name can be released once only.
    release.extract(name).mapped().send(0);
    d.settle();
  };
  let_go("r1");
  EXPECT_EQ(log, (std::vector<std::string>{"r1", "r2"}));
  let_go("r2");
  EXPECT_EQ(log, (std::vector<std::string>{"r1", "r2", "w1"}));
  let_go("w1");
  // Both readers queued behind w1 get in together, while w2, which arrived after them, keeps
  // waiting until both have let go.
  EXPECT_EQ(log, (std::vector<std::string>{"r1", "r2", "w1", "r3", "r4"}));
  let_go("r3");
  let_go("r4");
  EXPECT_EQ(log, (std::vector<std::string>{"r1", "r2", "w1", "r3", "r4", "w2"}));
  let_go("w2");
  EXPECT_TRUE(d.errors.empty());
}

TEST(AsyncRwLock, ReleasedWhenTheHolderThrows) {
  AsyncRwLock lock;
  Driver d;
  d.spawn([](AsyncRwLock& lock) -> Task<void> {
    auto guard = co_await lock.write();
    throw std::runtime_error("write failed");
  }(lock));
  bool second = false;
  d.spawn(write_once(lock, second));
  // One settle runs both coroutines: the first throws while holding the lock, its guard is
  // destroyed during unwinding, and the second then gets in.
  d.settle();
  EXPECT_EQ(d.errors.size(), 1u);
  EXPECT_TRUE(second);
}

TEST(AsyncRwLock, AbandonedHoldersAndWaitersLeaveTheLockFree) {
  using enum AsyncRwLock::Access;
  // Each case abandons its coroutines by destroying their io_context, then checks that a
  // writer gets the lock at once.
  struct Case {
    const char* name;
    bool release_holder_first;  // the waiter is granted, but never resumed
  };
  for (const Case& c : {Case{"holder and queued waiter", false}, Case{"granted waiter", true}}) {
    SCOPED_TRACE(c.name);
    AsyncRwLock lock;
    std::vector<std::string> log;
    // Holds the senders beyond the Driver's life, so that no coroutine is woken by a dropped
    // sender and each is destroyed while still suspended.
    std::vector<Oneshot<int>::Sender> keep;
    {
      Driver d;
      auto [tx1, rx1] = make_oneshot<int>();
      auto [tx2, rx2] = make_oneshot<int>();
      d.spawn(hold(lock, Write, "holder", log, std::move(rx1)));
      d.settle();
      d.spawn(hold(lock, Read, "waiter", log, std::move(rx2)));
      d.settle();
      keep.push_back(std::move(tx2));
      if (c.release_holder_first) {
        tx1.send(0);
        // The settle before left the io_context stopped, and run_one would do nothing without a
        // restart.
        d.io.restart();
        d.io.run_one();  // the holder resumes and lets go; the waiter's resumption stays queued
      } else {
        keep.push_back(std::move(tx1));
      }
      EXPECT_EQ(log, std::vector<std::string>{"holder"});
    }
    Driver after;
    bool got = false;
    after.spawn(write_once(lock, got));
    after.settle();
    EXPECT_TRUE(got);
  }
}
