// The sign-in service's two-factor JSON replies: any text read as the trusted-number
// list, the list of service errors and a running text-message challenge either yields
// values or the JSON error, never a crash or another exception.
#include <cstdint>
#include <string_view>

#include "ambrel/auth/two_factor.hpp"

namespace account = ambrel::auth::apple_account;
namespace json = platform::json;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  (void)account::service_errors_message(body);
  try {
    (void)account::challenge_active_for(account::read_sms_challenge(body), 7);
  } catch (const json::JsonError&) {
  }
  const auto generic = json::Json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (generic.is_object() && generic.contains("trustedPhoneNumbers")) {
    try {
      (void)account::trusted_numbers_from_json(generic.at("trustedPhoneNumbers"));
    } catch (const json::JsonError&) {
    }
  }
  return 0;
}
