#pragma once
// Lockdown, the device's gatekeeper on port 62078: a session that proves the pairing and
// switches the connection to TLS, device values, and starting other services.
#include <cstdint>
#include <optional>
#include <string>

#include "corrick/connection.hpp"
#include "corrick/pairing_file.hpp"
#include "corrick/provider.hpp"
#include "platform/plist/value.hpp"

namespace corrick::services {

inline constexpr std::uint16_t lockdown_port = 62078;

struct StartedService {
  std::uint16_t port = 0;
  bool ssl = false;  // the service wants TLS on its connection
};

class LockdownClient {
 public:
  explicit LockdownClient(DeviceConnection connection) : connection(std::move(connection)) {}

  static Task<LockdownClient> connect(const DeviceProvider& provider);

  // Returns the legacy mark (iOS major version below 5); afterwards the connection is
  // TLS and session_id holds the reply's SessionID.
  Task<bool> start_session(const PairingFile& pairing);
  Task<platform::plist::Value> get_value(std::optional<std::string> key, std::optional<std::string> domain = {});
  Task<StartedService> start_service(std::string service);

  DeviceConnection connection;
  std::optional<std::string> session_id;
};

// Whether a ProductVersion names an iOS older than 5: its text before the first "." is
// an unsigned decimal (an optional leading "+") from 0 to 255 below 5.
bool is_legacy_version(std::string_view product_version);

}  // namespace corrick::services
