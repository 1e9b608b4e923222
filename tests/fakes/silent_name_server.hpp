#pragma once
// A name server that takes every query and never answers, standing in for a network whose
// DNS has gone dark. It serves one test process: the test runs itself again in a private
// mount namespace (`unshare -m`, which needs root) whose /etc/resolv.conf names only this
// server, so that every name lookup of that process (curl's resolver threads,
// getaddrinfo) hangs for kLookupHang. The launching process takes the re-run's verdict as
// its own, and fails it when the re-run lasted kLookupHang: its test ended with lookups
// still hanging, so its exit waited for one.
//
//   class HungLookupTest : public ::testing::Test {
//    protected:
//     void SetUp() override {
//       if (!dns_.inside()) if (std::string why = dns_.run_inside(); !why.empty()) GTEST_SKIP() << why;
//     }
//     fakes::SilentNameServer dns_;
//   };
//   TEST_F(HungLookupTest, Something) {
//     if (!dns_.inside()) return;   // the launcher: the re-run has been judged
//     ... a request to "http://" + dns_.host() + "/" now waits on its lookup ...
//     EXPECT_TRUE(dns_.wait_for_query(std::chrono::seconds(10)));
//   }
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace fakes {

class SilentNameServer {
 public:
  // How long each lookup hangs: the longest wait the system's resolver allows for a reply
  // ("options timeout:30"), in one attempt. Anything that ends well before it did not wait
  // on the lookup.
  static constexpr std::chrono::seconds kLookupHang{30};

  // Inside the re-run: starts the server on the address the launcher chose. Outside: does
  // nothing until run_inside().
  SilentNameServer();
  ~SilentNameServer();
  SilentNameServer(const SilentNameServer&) = delete;
  SilentNameServer& operator=(const SilentNameServer&) = delete;

  // Whether this process is the re-run, whose lookups go to the server.
  bool inside() const { return inside_; }
  // In the launcher: runs the current test again inside and adds the re-run's failures to
  // it. Returns why it could not (no mount namespace here), or empty.
  std::string run_inside();

  // A name no file on the machine knows, so that looking it up asks the server.
  static std::string host() { return "never-answered.test"; }
  // Waits until a query has come, that is until a lookup is under way.
  bool wait_for_query(std::chrono::milliseconds limit);

 private:
  void serve();

  bool inside_ = false;
  int socket_ = -1;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::condition_variable arrived_;
  int queries_ = 0;
  std::thread thread_;
};

}  // namespace fakes
