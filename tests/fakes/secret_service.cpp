/*
 * Gives tests a Secret Service to talk to, either one announced through environment variables or a
 * simulated one on a private bus. SimulatedSecretService points DBUS_SESSION_BUS_ADDRESS at that
 * bus for its lifetime, so code that looks up the session bus meanwhile finds the simulation.
 */
#include "tests/fakes/secret_service.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <future>
#include <iostream>
#include <thread>

#include "platform/bytes.hpp"
#include "platform/fs/fs.hpp"

namespace test_fakes {

std::string secret_service_unavailable_reason() {
  if (std::getenv("CORVANE_TEST_SECRET_SERVICE")) return {};
  if (const char* why = std::getenv("CORVANE_TEST_SECRET_SERVICE_ERROR")) {
    return std::string("no test Secret Service: ") + why;
  }
  return "no test Secret Service: run the tests through scripts/with-secret-service (ctest does)";
}

std::optional<std::string> secret_tool(const std::string& args, const std::string& input) {
  platform::fs::TempDir dir("corvane-secret-tool");
  const auto in = dir.path() / "in";
  platform::fs::write_file_atomic(in, platform::as_bytes(input));
  // popen opens only one direction, so the input goes through a file. A tool still waiting after
  // 10 seconds is stopped, and its non-zero status then yields none.
  const std::string command = "timeout 10 secret-tool " + args + " < '" + in.string() + "'";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return std::nullopt;
  std::string out;
  char buffer[4096];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
  if (::pclose(pipe) != 0) return std::nullopt;
  return out;
}

void within_deadline(std::chrono::seconds deadline, const std::function<void()>& body) {
  std::packaged_task<void()> task(body);
  auto done = task.get_future();
  std::thread worker(std::move(task));
  if (done.wait_for(deadline) == std::future_status::timeout) {
    std::cerr << "test did not finish within " << deadline.count() << " s" << std::endl;
    // A stuck thread can't be joined, and destroying it unjoined would call std::terminate, so the
    // whole process ends here without running destructors.
    std::_Exit(1);
  }
  worker.join();
  // Rethrows in the calling thread whatever the body threw.
  done.get();
}

SimulatedSecretService::SimulatedSecretService(const std::vector<std::string>& options) {
  if (const char* old = std::getenv("DBUS_SESSION_BUS_ADDRESS")) old_address_ = old;
  if (!bus_.unavailable_reason().empty()) {
    reason_ = bus_.unavailable_reason();
    return;
  }
  ::setenv("DBUS_SESSION_BUS_ADDRESS", bus_.address().c_str(), 1);
  std::vector<std::string> argv{"/usr/bin/python3",
                                std::string(CORVANE_SOURCE_DIR) + "/tests/fakes/keychain/fake_secret_service.py"};
  argv.insert(argv.end(), options.begin(), options.end());
  service_.emplace(argv);
  // The script must print "ready" as its first line; none, after 20 seconds or an early exit, also
  // counts as a failure.
  if (service_->read_line(std::chrono::seconds(20)) != "ready")
    reason_ = "the simulated Secret Service did not start (python3-dbus, python3-gi?)";
}

SimulatedSecretService::~SimulatedSecretService() {
  // Stops the service while its bus is still running, since bus_ is destroyed only after this
  // body.
  service_.reset();
  if (old_address_) ::setenv("DBUS_SESSION_BUS_ADDRESS", old_address_->c_str(), 1);
  else ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
}

// Lines are consumed, so the next call carries on after them. The 5 seconds apply to each line:
// calls(3) may take nearly 15, and returns fewer lines once one fails to come.
std::vector<std::string> SimulatedSecretService::calls(std::size_t count) {
  std::vector<std::string> lines;
  while (service_ && lines.size() < count) {
    auto line = service_->read_line(std::chrono::seconds(5));
    if (!line) break;
    lines.push_back(std::move(*line));
  }
  return lines;
}

}  // namespace test_fakes
