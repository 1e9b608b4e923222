#pragma once
// A FakeUsbmuxd on a Unix socket in a fresh temporary folder, one FakeDevice behind it,
// a runtime for the client side and a provider for the device: the usual set-up of a
// device test. `run` awaits a task with a deadline.
#include <chrono>
#include <memory>

#include "corrick/provider.hpp"
#include "platform/async/runtime.hpp"
#include "platform/fs/fs.hpp"
#include "tests/fakes/deadline.hpp"
#include "tests/fakes/fake_usbmuxd.hpp"

namespace fakes {

struct DeviceHarness {
  explicit DeviceHarness(FakeDeviceOptions options = {}, std::uint32_t device_id = 7)
      : device(mux->add_device(device_id, std::move(options))), device_id(device_id) {}

  corrick::UsbmuxdProvider provider(std::string label = "Corvane") const {
    return corrick::UsbmuxdProvider(corrick::usbmuxd::UsbmuxdAddress::parse(mux->address()), device_id,
                                    device->udid(), device_id, std::move(label));
  }

  // The deadline only catches hangs: a loaded machine or a sanitizer build makes the
  // handshakes and key generation many times slower than on a quiet desktop.
  template <class T>
  T run(platform::async::Task<T> task, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    return run_with_deadline(rt, std::move(task), limit);
  }

  platform::fs::TempDir dir{"corrick"};
  std::unique_ptr<FakeUsbmuxd> mux = FakeUsbmuxd::listen_unix(dir.path() / "usbmuxd");
  std::shared_ptr<FakeDevice> device;
  std::uint32_t device_id;
  // Last, so that client connections close before the daemon stops.
  platform::async::Runtime rt{2, 1};
};

}  // namespace fakes
