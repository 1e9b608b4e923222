#include "tests/fakes/simulated_iphone.hpp"

namespace fakes {

AppServices plug_app_services(FakeDevice& device) {
  AppServices services{std::make_shared<FakeInstallationProxy>(std::make_shared<AfcTree>()),
                       std::make_shared<FakeHouseArrest>()};
  device.add_service("com.apple.mobile.installation_proxy", 50100, true,
                     [proxy = services.installation_proxy](std::shared_ptr<ServiceStream> stream) -> Task<void> {
                       co_await proxy->serve(*stream);
                     });
  device.add_service("com.apple.mobile.house_arrest", 50101, true,
                     [house_arrest = services.house_arrest](std::shared_ptr<ServiceStream> stream) -> Task<void> {
                       co_await house_arrest->serve(*stream);
                     });
  return services;
}

FakeDeviceOptions iphone_options(const std::string& udid, platform::plist::Value name, platform::plist::Value version,
                                 platform::plist::Value ecid) {
  FakeDeviceOptions options;
  options.udid = udid;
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
  static_cast<AppServices&>(phone) = plug_app_services(*phone.device);
  return phone;
}

}  // namespace fakes
