#include "corrick/services/connect_service.hpp"

#include <optional>
#include <string>

#include "corrick/pairing_file.hpp"
#include "corrick/provider.hpp"
#include "corrick/services/lockdown.hpp"

namespace corrick::services {

Task<DeviceConnection> connect_service(const DeviceProvider& provider, std::string_view service_name) {
  const std::string name(service_name);
  std::optional<DeviceConnection> connection;
  std::optional<std::string> udid;
  bool legacy = false;
  StartedService started;
  {
    auto lockdown = co_await LockdownClient::connect(provider);
    {
      // The record holds the host's private key: keep it only as long as the session start needs it.
      const PairingFile pairing = co_await provider.get_pairing_file();
      legacy = co_await lockdown.start_session(pairing);
    }
    try {
      auto value = co_await lockdown.get_value(std::string("UniqueDeviceID"));
      if (const auto* text = value.as_string()) udid = *text;
    } catch (const CorrickError&) {
      // A device that will not tell its UDID still serves; the connection just has none.
    }
    started = co_await lockdown.start_service(name);
    connection.emplace(co_await provider.connect_to_service(started.port, name));
    if (started.ssl) {
      const PairingFile pairing = co_await provider.get_pairing_file();
      co_await connection->start_tls(pairing, legacy);
    }
    if (udid) connection->udid = std::move(udid);
  }  // the lockdown client and its connection close here, before the caller gets the service
  co_return std::move(*connection);
}

}  // namespace corrick::services
