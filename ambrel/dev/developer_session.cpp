#include "ambrel/dev/developer_session.hpp"

#include <fmt/format.h>

#include "platform/crypto/uuid.hpp"

namespace ambrel::dev {

std::string_view platform_segment(std::optional<DevicePlatform> platform) {
  switch (platform.value_or(DevicePlatform::Ios)) {
    case DevicePlatform::Unspecified: return "";
    case DevicePlatform::Ios: return "ios/";
    case DevicePlatform::TvOs: return "tvos/";
    case DevicePlatform::WatchOs: return "watchos/";
  }
  return "ios/";
}

std::string operation_url(std::string_view operation, std::optional<DevicePlatform> platform) {
  return fmt::format("https://{}/services/{}/{}{}.action?clientId={}", developer_services_host,
                     developer_protocol_version, platform_segment(platform), operation, developer_client_id);
}

plist::Dictionary request_body(const plist::Dictionary* fields) {
  plist::Dictionary body{
      {"clientId", std::string(developer_client_id)},
      {"protocolVersion", std::string(developer_protocol_version)},
      {"requestId", platform::crypto::random_uuid_upper()},
      {"userLocale", plist::Array{"en_US"}},
  };
  if (fields) {
    for (const auto& [key, value] : *fields) body.set(key, value);
  }
  return body;
}

}  // namespace ambrel::dev
