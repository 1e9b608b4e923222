#pragma once
// The file, installation and container services of a simulated device, plugged into a
// FakeDevice: AFC over the device's media tree (where uploads are staged),
// installation_proxy installing from that tree, and house_arrest opening the container of
// an installed app (each successful Install makes its container).
#include <cstdint>
#include <memory>

#include "tests/fakes/fake_afc.hpp"
#include "tests/fakes/fake_device.hpp"
#include "tests/fakes/fake_house_arrest.hpp"
#include "tests/fakes/fake_installation_proxy.hpp"

namespace fakes {

struct ServicePorts {
  std::uint16_t afc = 49201;
  std::uint16_t installation_proxy = 49202;
  std::uint16_t house_arrest = 49203;
};

struct FakeDeviceServices {
  std::shared_ptr<FakeAfc> afc = std::make_shared<FakeAfc>();
  std::shared_ptr<FakeInstallationProxy> installation_proxy =
      std::make_shared<FakeInstallationProxy>(afc->shared_tree());
  std::shared_ptr<FakeHouseArrest> house_arrest = std::make_shared<FakeHouseArrest>();

  // Registers the three services; lockdown then asks for TLS on them when `ssl` is set.
  static FakeDeviceServices plug_into(FakeDevice& device, bool ssl = true, ServicePorts ports = {});
};

}  // namespace fakes
