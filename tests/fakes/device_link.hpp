#pragma once
// The program's view of attached iPhones in a test: a FakeUsbmuxd at the socket path the
// device list always asks (and no USBMUXD_SOCKET_ADDRESS), simulated iPhones added to it,
// and a runtime for the client side.
//
//   fakes::DeviceLink link;
//   auto phone = link.add(1, "UDID-1", "Ada");
//   phone.installation_proxy->add_app(...);
//   auto device = link.only_device();
//   link.run(corvane::device::lookup_installed_halvex(device, std::nullopt));
#include <chrono>
#include <memory>
#include <string>

#include "ambrel/report.hpp"
#include "corrick/usbmuxd/address.hpp"
#include "corvane/device/device.hpp"
#include "platform/async/runtime.hpp"
#include "platform/fs/fs.hpp"
#include "tests/fakes/deadline.hpp"
#include "tests/fakes/simulated_iphone.hpp"
#include "tests/support/scoped_env.hpp"

namespace fakes {

struct DeviceLink {
  DeviceLink() {
    env.set("USBMUXD_SOCKET_ADDRESS", std::nullopt);
    corrick::usbmuxd::detail::default_socket_path = mux->address();
  }
  ~DeviceLink() { corrick::usbmuxd::detail::default_socket_path = saved_default; }
  DeviceLink(const DeviceLink&) = delete;
  DeviceLink& operator=(const DeviceLink&) = delete;

  SimulatedIphone add(std::uint32_t id, const std::string& udid, platform::plist::Value name = "Test iPhone",
                      platform::plist::Value version = "17.5.1", platform::plist::Value ecid = std::int64_t{26}) {
    return add_iphone(*mux, id, iphone_options(udid, std::move(name), std::move(version), std::move(ecid)));
  }

  template <class T>
  T run(platform::async::Task<T> task) {
    return run_with_deadline(rt, std::move(task), std::chrono::seconds(60));  // TLS on a busy machine
  }
  // The chain form of the task's failure; empty when it succeeds.
  template <class T>
  std::string failure(platform::async::Task<T> task) {
    try {
      run(std::move(task));
    } catch (...) {
      return ambrel::Report::current().chain();
    }
    return {};
  }

  std::vector<corvane::device::Device> devices() { return run(corvane::device::list_connected_devices()); }
  corvane::device::Device only_device() {
    auto list = devices();
    if (list.size() != 1) throw std::runtime_error("expected one device, found " + std::to_string(list.size()));
    return list.at(0);
  }

  std::string saved_default = corrick::usbmuxd::detail::default_socket_path;
  corvane::testing::ScopedEnv env;
  platform::fs::TempDir dir{"device-link"};
  std::unique_ptr<FakeUsbmuxd> mux = FakeUsbmuxd::listen_unix(dir.path() / "usbmuxd");
  // Last, so that client connections close before the daemon stops.
  platform::async::Runtime rt{2, 1};
};

}  // namespace fakes
