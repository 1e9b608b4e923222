#pragma once
// A private session bus for tests (a dbus-daemon of its own) and child processes that
// serve on it, such as the simulated desktop portal (tests/fakes/portal/fake_portal.py).
// Both are killed when their object goes.
#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace test_fakes {

// A child process whose standard output the test reads line by line.
class ChildProcess {
 public:
  // Runs argv[0] (looked up on PATH) with `env` entries added to the environment.
  ChildProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env = {});
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  // The next line of its output without the line feed; none at its end or after `timeout`.
  std::optional<std::string> read_line(std::chrono::milliseconds timeout);
  // Kills it and waits for it.
  void kill();

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string pending_;
};

// A dbus-daemon on a private session bus.
class PrivateSessionBus {
 public:
  PrivateSessionBus();

  // Empty when it is running; otherwise why not (tests skip with it).
  const std::string& unavailable_reason() const { return reason_; }
  // Its address, for DBUS_SESSION_BUS_ADDRESS.
  const std::string& address() const { return address_; }

 private:
  std::optional<ChildProcess> daemon_;
  std::string address_;
  std::string reason_;
};

}  // namespace test_fakes
