#include "ambrel/anisette/remote_v3/messages.hpp"

#include "platform/json/json.hpp"

namespace ambrel::anisette::remote_v3 {

namespace json = platform::json;
using Kind = ProvisioningMessage::Kind;

namespace {

struct KindEntry {
  Kind kind;
  std::string_view name;
  const char* field;  // the required string member, or null
};

constexpr KindEntry kKinds[] = {
    {Kind::GiveIdentifier, "GiveIdentifier", nullptr},
    {Kind::GiveStartProvisioningData, "GiveStartProvisioningData", nullptr},
    {Kind::GiveEndProvisioningData, "GiveEndProvisioningData", "cpim"},
    {Kind::ProvisioningSuccess, "ProvisioningSuccess", "adi_pb"},
    {Kind::Timeout, "Timeout", nullptr},
    {Kind::InvalidIdentifier, "InvalidIdentifier", nullptr},
    {Kind::StartProvisioningError, "StartProvisioningError", "message"},
    {Kind::EndProvisioningError, "EndProvisioningError", "message"},
};

}  // namespace

AnisetteClientInfo parse_client_info(std::string_view text) {
  json::Json reply = json::parse_strict(text);
  return {json::required_string(reply, "client_info"), json::required_string(reply, "user_agent")};
}

std::variant<HeaderValues, GetHeadersError> parse_anisette_headers(std::string_view text) {
  json::Json reply = json::parse_strict(text);
  const std::string& result = json::required_string(reply, "result");
  if (result == "Headers") {
    return HeaderValues{json::required_string(reply, "X-Apple-I-MD-M"), json::required_string(reply, "X-Apple-I-MD"),
                        json::required_string(reply, "X-Apple-I-MD-RINFO")};
  }
  if (result == "GetHeadersError") return GetHeadersError{json::required_string(reply, "message")};
  throw json::JsonError("unknown anisette headers result '" + result + "'");
}

std::string_view kind_name(Kind kind) {
  for (const KindEntry& entry : kKinds) {
    if (entry.kind == kind) return entry.name;
  }
  return "?";
}

ProvisioningMessage parse_provisioning_message(std::string_view text) {
  json::Json message = json::parse_strict(text);
  const std::string& result = json::required_string(message, "result");
  for (const KindEntry& entry : kKinds) {
    if (entry.name != result) continue;
    ProvisioningMessage parsed{entry.kind};
    if (entry.field) parsed.value = json::required_string(message, entry.field);
    return parsed;
  }
  throw json::JsonError("unknown provisioning message '" + result + "'");
}

}  // namespace ambrel::anisette::remote_v3
