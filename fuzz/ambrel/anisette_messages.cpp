// The anisette server's JSON: client information, header replies and provisioning
// messages. Every input either reads or fails with JsonError; whatever reads holds the
// members the reader promised.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "ambrel/anisette/remote_v3/messages.hpp"
#include "platform/json/json.hpp"

namespace remote_v3 = ambrel::anisette::remote_v3;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    remote_v3::parse_client_info(text);
  } catch (const platform::json::JsonError&) {
  }
  try {
    remote_v3::parse_anisette_headers(text);
  } catch (const platform::json::JsonError&) {
  }
  try {
    remote_v3::ProvisioningMessage message = remote_v3::parse_provisioning_message(text);
    if (remote_v3::kind_name(message.kind) == "?") std::abort();
  } catch (const platform::json::JsonError&) {
  }
  return 0;
}
