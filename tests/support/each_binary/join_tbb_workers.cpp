// Linked into every test binary: once the last test has run, wait for TBB's worker threads
// to end. Left running, a worker ends during exit, after OpenSSL's exit handler has deleted
// its thread-local keys, so the worker's OpenSSL error state is orphaned and LeakSanitizer,
// checking last, reports it as a leak (now and then, as the exit order races).
#include <gtest/gtest.h>
#include <oneapi/tbb/global_control.h>

#include <new>

namespace {

class JoinTbbWorkers : public ::testing::Environment {
 public:
  void SetUp() override { handle_ = oneapi::tbb::task_scheduler_handle(oneapi::tbb::attach{}); }
  void TearDown() override {
    // False only while other threads still hold the scheduler; they end with the process.
    (void)oneapi::tbb::finalize(handle_, std::nothrow);
  }

 private:
  oneapi::tbb::task_scheduler_handle handle_;
};

const auto* const kRegistered = ::testing::AddGlobalTestEnvironment(new JoinTbbWorkers);

}  // namespace
