#pragma once
// Where a sign-in stands (LoginState) and the rules that read it off the sign-in
// service's replies: the next state from a proof reply's "Status", and the anisette
// resynchronisation demand of an init reply. Pure functions over property lists, kept
// apart from the requests so they can be exercised on any reply.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "platform/plist/value.hpp"

namespace ambrel::auth::apple_account {

inline constexpr std::string_view kAppleAccountLogTarget = "ambrel::auth::apple_account";

struct LoggedIn {
  bool operator==(const LoggedIn&) const = default;
};
struct NeedsDevice2FA {
  bool operator==(const NeedsDevice2FA&) const = default;
};
struct NeedsDevice2FAVerification {
  bool operator==(const NeedsDevice2FAVerification&) const = default;
};
struct NeedsSMS2FA {
  std::uint32_t phone_number_id = 0;
  bool operator==(const NeedsSMS2FA&) const = default;
};
struct NeedsSMS2FAVerification {
  std::uint32_t phone_number_id = 0;
  bool operator==(const NeedsSMS2FAVerification&) const = default;
};
struct NeedsUnknown2FA {
  bool operator==(const NeedsUnknown2FA&) const = default;
};
struct NeedsExtraStep {
  std::string au;  // the service's "au" value
  bool operator==(const NeedsExtraStep&) const = default;
};
struct NeedsLogin {
  bool operator==(const NeedsLogin&) const = default;
};
using LoginState = std::variant<LoggedIn, NeedsDevice2FA, NeedsDevice2FAVerification, NeedsSMS2FA,
                                NeedsSMS2FAVerification, NeedsUnknown2FA, NeedsExtraStep, NeedsLogin>;

// The variant's name; NeedsSMS2FA(1), NeedsSMS2FAVerification(1) and
// NeedsExtraStep("text") (quoted with the usual escapes) carry their payload.
std::string debug_string(const LoginState& state);

// The resynchronisation text of an init reply whose "Status" has "hsc" 434 and
// "X-Apple-I-MD-DATA" (data as standard base64 with padding, a string as it is);
// nothing otherwise.
std::optional<std::string> anisette_resync_data(const platform::plist::Dictionary& reply);

// The next state that a proof reply's "Status" leads to: "au" (when a string) first,
// then "hsc". Logs the warnings for unknown codes; fetching the trusted numbers after
// 409 is the caller's.
LoginState login_state_from_status(const platform::plist::Dictionary& status);

}  // namespace ambrel::auth::apple_account
