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
    std::_Exit(1);
  }
  worker.join();
  done.get();
}

}  // namespace test_fakes
