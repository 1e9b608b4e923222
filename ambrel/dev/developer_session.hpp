#pragma once
// The developer-services session: operation addresses and the request envelope that
// every property-list request shares.
#include <optional>
#include <string>
#include <string_view>

#include "platform/plist/value.hpp"

namespace ambrel::dev {

namespace plist = platform::plist;

inline constexpr std::string_view developer_services_host = "developerservices2.apple.com";
inline constexpr std::string_view developer_client_id = "XABBG36SBA";
inline constexpr std::string_view developer_protocol_version = "QH65B2";

// The platform segment of an operation's address; no platform at all means Ios.
enum class DevicePlatform { Unspecified, Ios, TvOs, WatchOs };

std::string_view platform_segment(std::optional<DevicePlatform> platform);

// "https://developerservices2.apple.com/services/QH65B2/{segment}{operation}.action?clientId=XABBG36SBA"
std::string operation_url(std::string_view operation, std::optional<DevicePlatform> platform);

// The body of a request: "clientId", "protocolVersion", "requestId" (a new upper-case
// version-4 UUID) and "userLocale" first, then the operation's fields in their order; a
// field named like an envelope key replaces that value in the envelope's position.
plist::Dictionary request_body(const plist::Dictionary* fields);

}  // namespace ambrel::dev
