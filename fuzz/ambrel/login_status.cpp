// The sign-in service's reply statuses: any property list read as an init reply (the
// anisette resynchronisation demand) and as a proof reply's "Status" (the next login
// state), never a crash or an exception.
#include <cstdint>
#include <span>

#include "ambrel/auth/login_state.hpp"
#include "platform/plist/value.hpp"

namespace account = ambrel::auth::apple_account;
namespace plist = platform::plist;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  plist::Dictionary reply;
  try {
    reply = plist::parse_dictionary(std::span<const std::uint8_t>(data, size));
  } catch (const plist::ParseError&) {
    return 0;
  }
  (void)account::anisette_resync_data(reply);
  (void)account::login_state_from_status(reply);
  if (const plist::Dictionary* status = reply.get_dict("Status")) (void)account::login_state_from_status(*status);
  return 0;
}
