#pragma once
// A simulated iPhone as the device module sees it: a FakeDevice on a FakeUsbmuxd with its
// AFC, installation_proxy and house_arrest services plugged in over TLS.
#include <cstdint>
#include <memory>
#include <string>

#include "tests/fakes/fake_device.hpp"
#include "tests/fakes/fake_device_services.hpp"
#include "tests/fakes/fake_usbmuxd.hpp"

namespace fakes {

struct SimulatedIphone : FakeDeviceServices {
  std::shared_ptr<FakeDevice> device;
};

// Lockdown values of a device: DeviceName, ProductVersion, UniqueChipID, UniqueDeviceID.
FakeDeviceOptions iphone_options(const std::string& udid, platform::plist::Value name, platform::plist::Value version,
                                 platform::plist::Value ecid);

// Adds the device to `mux` as a USB device with the given usbmuxd device id.
SimulatedIphone add_iphone(FakeUsbmuxd& mux, std::uint32_t device_id, FakeDeviceOptions options);

}  // namespace fakes
