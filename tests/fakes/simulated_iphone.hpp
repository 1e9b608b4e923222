#pragma once
// A simulated iPhone as the device module sees it: a FakeDevice on a FakeUsbmuxd with
// installation_proxy and house_arrest plugged in, each service over TLS as on a device.
#include <cstdint>
#include <memory>
#include <string>

#include "tests/fakes/fake_device.hpp"
#include "tests/fakes/fake_house_arrest.hpp"
#include "tests/fakes/fake_installation_proxy.hpp"
#include "tests/fakes/fake_usbmuxd.hpp"

namespace fakes {

// The application services of a simulated device.
struct AppServices {
  std::shared_ptr<FakeInstallationProxy> installation_proxy;
  std::shared_ptr<FakeHouseArrest> house_arrest;
};

// Plugs installation_proxy and house_arrest into the device.
AppServices plug_app_services(FakeDevice& device);

struct SimulatedIphone : AppServices {
  std::shared_ptr<FakeDevice> device;
};

// Lockdown values of a device: DeviceName, ProductVersion, UniqueChipID, UniqueDeviceID.
FakeDeviceOptions iphone_options(const std::string& udid, platform::plist::Value name, platform::plist::Value version,
                                 platform::plist::Value ecid);

// Adds the device to `mux` as a USB device with the given usbmuxd device id.
SimulatedIphone add_iphone(FakeUsbmuxd& mux, std::uint32_t device_id, FakeDeviceOptions options);

}  // namespace fakes
