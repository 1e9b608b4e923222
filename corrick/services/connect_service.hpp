#pragma once
// The way to every device service but lockdown: lockdown starts the service and names
// its port, and the service is reached on a new connection to that port. It sits among
// the services because it is built on lockdown and every other service opens through it.
#include <string_view>

#include "corrick/connection.hpp"

namespace corrick {
class DeviceProvider;
}

namespace corrick::services {

// Opens lockdown, starts a session with a fresh pairing record, reads the device's UDID
// (ignored when it fails or is not a string), asks lockdown to start `service_name`,
// connects to the returned port (the provider's connect_to_service, told the service's
// name) and, when the device asks for it, upgrades that
// connection to TLS with a second fresh pairing record. The returned connection carries
// the UDID; the lockdown connection is closed before it is returned. A failure is the
// failing step's error, unchanged.
Task<DeviceConnection> connect_service(const DeviceProvider& provider, std::string_view service_name);

}  // namespace corrick::services
