#include <gtest/gtest.h>

#include <chrono>
#include <fstream>

#include "corrick/provider.hpp"
#include "corrick/services/lockdown.hpp"
#include "corrick/usbmuxd/usbmuxd.hpp"
#include "tests/fakes/deadline.hpp"
#include "tests/fakes/private_bus.hpp"
#include "platform/fs/fs.hpp"

namespace {

using platform::async::Task;
namespace plist = platform::plist;

TEST(FakeUsbmuxdTool, ServesTheScenarioDevices) {
  platform::fs::TempDir dir("corrick");
  auto scenario = dir.path() / "scenario.json";
  std::ofstream(scenario) << R"({"devices": [
    {"device_id": 4, "udid": "UDID-FOUR", "values": {"DeviceName": "Scenario Phone"}, "tls": "1.2"},
    {"device_id": 5, "udid": "UDID-NET", "connection_type": "Network", "network_address": [2, 0]}]})";
  auto socket = (dir.path() / "mux").string();
  // It prints one line once it listens.
  test_fakes::ChildProcess tool({std::string(CORVANE_BINARY_DIR) + "/tests/fake-usbmuxd", socket, scenario.string()});
  ASSERT_EQ(tool.read_line(std::chrono::seconds(20)), "listening on " + socket);

  platform::async::Runtime rt(2, 1);
  auto [devices, name] = fakes::run_with_deadline(rt, [&]() -> Task<std::pair<std::vector<corrick::usbmuxd::UsbmuxdDevice>, plist::Value>> {
    auto address = corrick::usbmuxd::UsbmuxdAddress::parse(socket);
    auto conn = co_await address.connect(0);
    auto devices = co_await conn.list_devices();
    auto provider = corrick::to_provider(devices.at(0), address, "Corvane");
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
