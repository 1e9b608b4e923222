#pragma once
// The real Secret Service that scripts/with-secret-service starts for a test run
// (dbus-run-session + gnome-keyring-daemon, unlocked). Tests that need it skip with the
// reason when it is not there, and never write into a desktop's own keychain.
#include <chrono>
#include <functional>
#include <optional>
#include <string>

namespace test_fakes {

// Empty when the test Secret Service is up; otherwise why not.
std::string secret_service_unavailable_reason();

// Runs `secret-tool ARGS` (with `input` on its standard input) under a 10-second
// deadline; its standard output, or none when it failed.
std::optional<std::string> secret_tool(const std::string& args, const std::string& input = "");

// Runs `body` on a thread of its own and fails the test (ending the process, since a
// blocked call cannot be stopped) when it has not finished within `deadline`.
void within_deadline(std::chrono::seconds deadline, const std::function<void()>& body);

}  // namespace test_fakes

#define SKIP_WITHOUT_TEST_SECRET_SERVICE()                                      \
  do {                                                                          \
    const std::string reason_ = ::test_fakes::secret_service_unavailable_reason(); \
    if (!reason_.empty()) GTEST_SKIP() << reason_;                              \
  } while (0)
