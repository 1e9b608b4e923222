#include "ambrel/auth/login_state.hpp"

#include "platform/log/log.hpp"
#include "platform/text/base64.hpp"

namespace ambrel::auth::apple_account {

namespace plist = platform::plist;

std::optional<std::string> anisette_resync_data(const plist::Dictionary& reply) {
  const plist::Dictionary* status = reply.get_dict("Status");
  if (!status || status->get_signed("hsc") != 434) return std::nullopt;
  const plist::Value* sim = status->find("X-Apple-I-MD-DATA");
  if (!sim) return std::nullopt;
  if (const plist::Bytes* data = sim->as_data()) return platform::text::base64_encode(*data);
  if (const std::string* text = sim->as_string()) return *text;
  return std::nullopt;
}

LoginState login_state_from_status(const plist::Dictionary& status) {
  if (const std::string* au = status.get_string("au")) {
    if (*au == "trustedDeviceSecondaryAuth") return NeedsDevice2FA{};
    if (*au == "secondaryAuth") return NeedsSMS2FA{1};
    if (*au == "repair") return LoggedIn{};
    return NeedsExtraStep{*au};
  }
  const plist::Value* hsc = status.find("hsc");
  if (!hsc || !hsc->is_integer()) return LoggedIn{};
  const std::optional<std::int64_t> code = hsc->as_signed();
  if (code == 200) return LoggedIn{};
  if (code == 409) return NeedsDevice2FAVerification{};
  // Status carries no secrets, but data values still show only as their length.
  const std::string rendered = plist::render(plist::Value(status));
  if (code) {
    LOG_WARN(kLogTarget, "Unknown status code {}: {}", *code, rendered);
  } else {
    LOG_WARN(kLogTarget, "Unknown status code (invalid integer): {}", rendered);
  }
  return LoggedIn{};
}

}  // namespace ambrel::auth::apple_account
