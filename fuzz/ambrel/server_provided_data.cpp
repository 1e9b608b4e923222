// The property lists the sign-in decrypts: any input read as the server-provided data
// (by the two-factor header set and the app-token request) and as a decrypted app-token
// reply either yields its values or fails with an error report, which renders in its
// detailed form with the dictionary's secrets masked.
#include <fmt/format.h>

#include <cstdint>
#include <cstdlib>
#include <span>

#include "ambrel/auth/apple_account.hpp"
#include "ambrel/report.hpp"
#include "platform/crypto/secret.hpp"
#include "platform/plist/value.hpp"

namespace account = ambrel::auth::apple_account;
namespace plist = platform::plist;

namespace {

template <class F>
void report_failure(F&& read) {
  try {
    read();
  } catch (const ambrel::Report& refused) {
    (void)fmt::format("{:?}", refused);
  }
}

}  // namespace

// The attachments then render the dictionary itself instead of a placeholder line.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  setenv("DEBUG_SENSITIVE", "1", 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  plist::Dictionary decrypted;
  try {
    decrypted = plist::parse_dictionary(std::span<const std::uint8_t>(data, size));
  } catch (const plist::ParseError&) {
    return 0;
  }
  report_failure([&] { (void)account::read_app_token_session(decrypted); });
  report_failure([&] { (void)account::read_app_token(decrypted, account::app_token_name("xcode.auth")); });

  account::AppleAccount signed_in("user@example.org", nullptr, ambrel::anisette::AnisetteDataGenerator(nullptr),
                                  std::nullopt, false);
  signed_in.spd = platform::crypto::Secret<plist::Dictionary>(std::move(decrypted));
  report_failure([&] { (void)signed_in.build_2fa_headers(ambrel::anisette::AnisetteData{}); });
  return 0;
}
