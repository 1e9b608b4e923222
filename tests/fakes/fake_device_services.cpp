/*
 * Wires the simulated file, installation and container services into a `FakeDevice`, sharing each
 * service object between its connections and the struct returned to the test.
 */
#include "tests/fakes/fake_device_services.hpp"

namespace fakes {
namespace {

// The coroutine owns what it serves, so it does not depend on the handler object living on.
template <class Service>
Task<void> serve_with(std::shared_ptr<Service> service, std::shared_ptr<ServiceStream> stream) {
  co_await service->serve(*stream);
}

template <class Service>
ServiceHandler handler_for(std::shared_ptr<Service> service) {
  // The lambda holds one reference to the service and each call passes another into the coroutine.
  return [service](std::shared_ptr<ServiceStream> stream) { return serve_with(service, std::move(stream)); };
}

}  // namespace

FakeDeviceServices FakeDeviceServices::plug_into(FakeDevice& device, bool ssl, ServicePorts ports) {
  FakeDeviceServices s;
  // Captured by value so the callback still has the container service after `s` is gone. Installs
  // without a bundle id create no container.
  auto house = s.house_arrest;
  s.installation_proxy->on_installed([house](const InstalledPackage&, const std::optional<std::string>& bundle_id) {
    if (bundle_id) house->add_container(*bundle_id);
  });
  device.add_service("com.apple.afc", ports.afc, ssl, handler_for(s.afc));
  device.add_service("com.apple.mobile.installation_proxy", ports.installation_proxy, ssl,
                     handler_for(s.installation_proxy));
  device.add_service("com.apple.mobile.house_arrest", ports.house_arrest, ssl, handler_for(s.house_arrest));
  return s;
}

}  // namespace fakes
