#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "platform/async/runtime.hpp"

using namespace platform::async;

TEST(Runtime, RunBlockingResumesWithResultOrException) {
  Runtime rt(2, 2);
  auto work = []() -> Task<int> {
    auto before = std::this_thread::get_id();
    std::thread::id pool_thread;
    int v = co_await run_blocking([&] {
      pool_thread = std::this_thread::get_id();
      return 41;
    });
    EXPECT_NE(pool_thread, before);
    co_await run_blocking([] {});
    co_return v + 1;
  };
  EXPECT_EQ(block_on(rt, work()), 42);

  auto failing = []() -> Task<int> {
    co_return co_await run_blocking([]() -> int { throw std::runtime_error("disk gone"); });
  };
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
