#pragma once
// The real Secret Service that scripts/with-secret-service starts for a test run
// (dbus-run-session + gnome-keyring-daemon, unlocked), and a simulated one on a private bus
// for what a real one will not do (tests/fakes/keychain/fake_secret_service.py). Tests that
// need one skip with the reason when it is not there, and never write into a desktop's
// own keychain.
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tests/fakes/private_bus.hpp"

namespace test_fakes {

// Empty when the test Secret Service is up; otherwise why not.
std::string secret_service_unavailable_reason();

// Runs `secret-tool ARGS` (with `input` on its standard input) under a 10-second
// deadline; its standard output, or none when it failed.
std::optional<std::string> secret_tool(const std::string& args, const std::string& input = "");

// Runs `body` on a thread of its own and fails the test (ending the process, since a
// blocked call cannot be stopped) when it has not finished within `deadline`.
void within_deadline(std::chrono::seconds deadline, const std::function<void()>& body);

// The simulated Secret Service on a bus of its own, which DBUS_SESSION_BUS_ADDRESS names
// for the object's life:
//
//   SimulatedSecretService service({"--impostor"});
//   if (!service.unavailable_reason().empty()) GTEST_SKIP() << service.unavailable_reason();
//   ... KeychainEntry(...).get_password() ...
//   EXPECT_EQ(service.calls(6), (std::vector<std::string>{"OpenSession /org/...", ...}));
class SimulatedSecretService {
 public:
  explicit SimulatedSecretService(const std::vector<std::string>& options = {});
  SimulatedSecretService(const SimulatedSecretService&) = delete;
  SimulatedSecretService& operator=(const SimulatedSecretService&) = delete;
  ~SimulatedSecretService();

  // Empty when it is serving; otherwise why not.
  const std::string& unavailable_reason() const { return reason_; }
  // The next `count` calls it received ("METHOD OBJECT-PATH"), fewer when it stops
  // reporting for a few seconds.
  std::vector<std::string> calls(std::size_t count);

 private:
  PrivateSessionBus bus_;
  std::optional<ChildProcess> service_;
  std::optional<std::string> old_address_;
  std::string reason_;
};

}  // namespace test_fakes

#define SKIP_WITHOUT_TEST_SECRET_SERVICE()                                      \
  do {                                                                          \
    const std::string reason_ = ::test_fakes::secret_service_unavailable_reason(); \
    if (!reason_.empty()) GTEST_SKIP() << reason_;                              \
  } while (0)
