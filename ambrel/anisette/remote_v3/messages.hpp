#pragma once
// The JSON the anisette server sends: its client information, its answer to a header
// request, and the messages of the provisioning session. The readers are strict (one
// value, trailing white space only, no member twice, required members of the right type)
// and throw platform::json::JsonError.
#include <string>
#include <string_view>
#include <variant>

#include "ambrel/anisette/data.hpp"

namespace ambrel::anisette::remote_v3 {

AnisetteClientInfo parse_client_info(std::string_view text);

struct HeaderValues {
  std::string md_m, md, md_rinfo;
};
struct GetHeadersError {
  std::string message;
};
// "result": "Headers" or "GetHeadersError", anywhere among the members.
std::variant<HeaderValues, GetHeadersError> parse_anisette_headers(std::string_view text);

// One message of the server, by its "result".
struct ProvisioningMessage {
  enum class Kind {
    GiveIdentifier,
    GiveStartProvisioningData,
    GiveEndProvisioningData,  // value: cpim
    ProvisioningSuccess,      // value: adi_pb, in Base64
    Timeout,
    InvalidIdentifier,
    StartProvisioningError,  // value: the server's message
    EndProvisioningError,    // value: the server's message
  };
  Kind kind;
  std::string value{};
};

// The "result" text of a kind, as logged.
std::string_view kind_name(ProvisioningMessage::Kind kind);

// Strict: one JSON object, trailing white space only, no member twice, a known "result"
// (anywhere among the members) and its string field. Throws platform::json::JsonError.
ProvisioningMessage parse_provisioning_message(std::string_view text);

}  // namespace ambrel::anisette::remote_v3
