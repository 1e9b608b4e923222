/*
 * Assembles a simulated phone in two steps: the options carry the identity and lockdown values,
 * then the daemon makes a device from them and the services are plugged into it.
 */
#include "tests/fakes/simulated_iphone.hpp"

namespace fakes {

FakeDeviceOptions iphone_options(const std::string& udid, platform::plist::Value name, platform::plist::Value version,
                                 platform::plist::Value ecid) {
  FakeDeviceOptions options;
  options.udid = udid;
  // Replaces the whole dictionary, so no default values survive beside these four.
  options.values = platform::plist::Dictionary{
      {"DeviceName", std::move(name)},
      {"ProductVersion", std::move(version)},
      {"UniqueChipID", std::move(ecid)},
      {"UniqueDeviceID", udid},
  };
  return options;
}

SimulatedIphone add_iphone(FakeUsbmuxd& mux, std::uint32_t device_id, FakeDeviceOptions options) {
  SimulatedIphone phone;
  phone.device = mux.add_device(device_id, std::move(options));
  // Assigns only the base part, leaving `device` as set above.
  static_cast<FakeDeviceServices&>(phone) = FakeDeviceServices::plug_into(*phone.device);
  return phone;
}

}  // namespace fakes
