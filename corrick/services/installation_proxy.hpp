#pragma once
// installation_proxy: looks up installed applications and installs an application folder
// that was uploaded over AFC beforehand.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "corrick/connection.hpp"
#include "platform/plist/value.hpp"

namespace corrick {
class DeviceProvider;
}

namespace corrick::services::installation_proxy {

inline constexpr const char* service_name = "com.apple.mobile.installation_proxy";

class InstallationProxyClient {
 public:
  explicit InstallationProxyClient(DeviceConnection connection) : connection_(std::move(connection)) {}

  // A new connection to the service through lockdown.
  static Task<InstallationProxyClient> connect(const DeviceProvider& provider);

  // The installed applications of a type ("Any" when none is given), optionally only
  // those with the given bundle identifiers: bundle identifier -> attribute dictionary.
  Task<std::map<std::string, platform::plist::Value>> lookup(
      std::optional<std::string> application_type = std::nullopt,
      std::optional<std::vector<std::string>> bundle_ids = std::nullopt);

  // Installs the uploaded folder at `package_path` ("PublicStaging/" + its name) and
  // returns once the device reports "Complete". `progress` receives each percentage the
  // device reports, in order, before the next reply is read.
  Task<void> install(std::string package_path, platform::plist::Dictionary options,
                     std::function<void(std::uint64_t)> progress);

  DeviceConnection& connection() { return connection_; }

 private:
  DeviceConnection connection_;
};

}  // namespace corrick::services::installation_proxy
