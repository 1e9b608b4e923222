#include <gtest/gtest.h>
#include <signal.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "corrick/services/lockdown.hpp"
#include "corrick/usbmuxd/usbmuxd.hpp"
#include "tests/fakes/deadline.hpp"
#include "platform/fs/fs.hpp"

namespace {

using platform::async::Task;
namespace plist = platform::plist;

// The fake-usbmuxd executable, started on a scenario file and stopped with SIGTERM.
class ToolProcess {
 public:
  ToolProcess(const std::string& listen, const std::string& scenario) {
    std::string tool = std::string(CORVANE_BINARY_DIR) + "/tests/fake-usbmuxd";
    int out[2];
    if (pipe(out) != 0) throw std::runtime_error("pipe");
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], STDOUT_FILENO);
      close(out[0]);
      execl(tool.c_str(), tool.c_str(), listen.c_str(), scenario.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    close(out[1]);
    stdout_ = fdopen(out[0], "r");
  }
  ~ToolProcess() {
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
    if (stdout_) fclose(stdout_);
  }
  // The first line it prints (it prints one once it listens), or "" when none comes
  // within the deadline.
  std::string first_line(int deadline_ms = 20000) {
    pollfd p{fileno(stdout_), POLLIN, 0};
    if (poll(&p, 1, deadline_ms) != 1) return "";
    char line[512] = {};
    if (!fgets(line, sizeof line, stdout_)) return "";
    std::string s(line);
    if (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
  }

 private:
  pid_t pid_ = -1;
  FILE* stdout_ = nullptr;
};

TEST(FakeUsbmuxdTool, ServesTheScenarioDevices) {
  platform::fs::TempDir dir("corrick");
  auto scenario = dir.path() / "scenario.json";
  std::ofstream(scenario) << R"({"devices": [
    {"device_id": 4, "udid": "UDID-FOUR", "values": {"DeviceName": "Scenario Phone"}, "tls": "1.2"},
    {"device_id": 5, "udid": "UDID-NET", "connection_type": "Network", "network_address": [2, 0]}]})";
  auto socket = (dir.path() / "mux").string();
  ToolProcess tool(socket, scenario.string());
  ASSERT_EQ(tool.first_line(), "listening on " + socket);

  platform::async::Runtime rt(2, 1);
  auto [devices, name] = fakes::run_with_deadline(rt, [&]() -> Task<std::pair<std::vector<corrick::usbmuxd::UsbmuxdDevice>, plist::Value>> {
    auto address = corrick::usbmuxd::UsbmuxdAddress::parse(socket);
    auto conn = co_await address.connect(0);
    auto devices = co_await conn.list_devices();
    auto provider = devices.at(0).to_provider(address, "Corvane");
    auto pairing = co_await provider.get_pairing_file();
    auto lockdown = co_await corrick::services::LockdownClient::connect(provider);
    co_await lockdown.start_session(pairing);
    co_return std::pair{devices, co_await lockdown.get_value("DeviceName")};
  }());
  // The network entry's address is too short to decode: only the USB device is listed.
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0].udid, "UDID-FOUR");
  EXPECT_EQ(name, plist::Value("Scenario Phone"));
}

}  // namespace
