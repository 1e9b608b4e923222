#pragma once
// house_arrest: opens one installed application's container; the same connection then
// speaks AFC with paths inside that container.
#include <string>

#include "corrick/connection.hpp"
#include "corrick/services/afc/afc.hpp"

namespace corrick {
class DeviceProvider;
}

namespace corrick::services::house_arrest {

inline constexpr const char* service_name = "com.apple.mobile.house_arrest";

class HouseArrestClient {
 public:
  explicit HouseArrestClient(DeviceConnection connection) : connection_(std::move(connection)) {}

  // A new connection to the service through lockdown.
  static Task<HouseArrestClient> connect(const DeviceProvider& provider);

  // Asks for the container of `bundle_id` and gives the connection to a new AfcClient
  // (packet counter 0) rooted there: `co_await std::move(client).vend_container(id)`.
  // On failure the connection is closed.
  Task<afc::AfcClient> vend_container(std::string bundle_id) &&;

  DeviceConnection& connection() { return connection_; }

 private:
  DeviceConnection connection_;
};

}  // namespace corrick::services::house_arrest
