#include "corrick/services/house_arrest.hpp"

#include "corrick/services/connect_service.hpp"

namespace corrick::services::house_arrest {
namespace plist = platform::plist;

Task<HouseArrestClient> HouseArrestClient::connect(const DeviceProvider& provider) {
  co_return HouseArrestClient(co_await connect_service(provider, service_name));
}

Task<afc::AfcClient> HouseArrestClient::vend_container(std::string bundle_id) && {
  // The client is given up: its connection goes with this request, either to the AFC
  // client or, on failure, out of scope (closed).
  DeviceConnection connection = std::move(connection_);
  plist::Dictionary request;
  request.set("Command", "VendContainer");
  request.set("Identifier", std::move(bundle_id));
  co_await connection.send_plist(request);
  co_await connection.read_plist();  // anything but a device error is acceptance
  co_return afc::AfcClient(std::move(connection));
}

}  // namespace corrick::services::house_arrest
