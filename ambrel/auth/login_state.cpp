/*
 * Reads the decisions of a sign-in out of property-list replies. An init reply goes to
 * anisette_resync_data, which yields the resynchronisation text or nothing; the "Status" of a
 * proof reply goes to login_state_from_status, which picks the next LoginState. In the second, a
 * string "au" settles the matter before "hsc" is looked at, and whatever names no further step
 * ends as LoggedIn. No state is kept between calls.
 */
#include "ambrel/auth/login_state.hpp"

#include <fmt/format.h>

#include "platform/log/log.hpp"
#include "platform/text/base64.hpp"
#include "platform/text/quote.hpp"

namespace ambrel::auth::apple_account {

namespace plist = platform::plist;

// Render needs an overload for each alternative of LoginState: std::visit does not compile when
// one is missing, so a new state has to be added here too.
std::string debug_string(const LoginState& state) {
  struct Render {
    std::string operator()(const LoggedIn&) const { return "LoggedIn"; }
    std::string operator()(const NeedsDevice2FA&) const { return "NeedsDevice2FA"; }
    std::string operator()(const NeedsDevice2FAVerification&) const { return "NeedsDevice2FAVerification"; }
    std::string operator()(const NeedsSMS2FA& s) const { return fmt::format("NeedsSMS2FA({})", s.phone_number_id); }
    std::string operator()(const NeedsSMS2FAVerification& s) const {
      return fmt::format("NeedsSMS2FAVerification({})", s.phone_number_id);
    }
    std::string operator()(const NeedsUnknown2FA&) const { return "NeedsUnknown2FA"; }
    std::string operator()(const NeedsExtraStep& s) const {
      return "NeedsExtraStep(" + platform::text::debug_quote(s.au) + ")";
    }
    std::string operator()(const NeedsLogin&) const { return "NeedsLogin"; }
  };
  return std::visit(Render{}, state);
}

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
    // The status names no number, so id 1 is assumed here without a look at the trusted numbers.
    if (*au == "secondaryAuth") return NeedsSMS2FA{1};
    if (*au == "repair") return LoggedIn{};
    // An "au" not matched above is passed on as text; "hsc" is then not read at all.
    return NeedsExtraStep{*au};
  }
  const plist::Value* hsc = status.find("hsc");
  if (!hsc || !hsc->is_integer()) return LoggedIn{};
  const std::optional<std::int64_t> code = hsc->as_signed();
  // The code is an optional: an integer that does not fit the signed type leaves it empty, which
  // equals neither 200 nor 409 and so reaches the second warning below.
  if (code == 200) return LoggedIn{};
  if (code == 409) return NeedsDevice2FAVerification{};
  // Status carries no secrets, but data values still show only as their length.
  const std::string rendered = plist::render(plist::Value(status));
  if (code) {
    LOG_WARN(kAppleAccountLogTarget, "Unknown status code {}: {}", *code, rendered);
  } else {
    LOG_WARN(kAppleAccountLogTarget, "Unknown status code (invalid integer): {}", rendered);
  }
  return LoggedIn{};
}

}  // namespace ambrel::auth::apple_account
