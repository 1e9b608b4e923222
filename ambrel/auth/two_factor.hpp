#pragma once
// What the two-factor steps of a sign-in share with their caller and with the sign-in
// service: the trusted phone numbers, the question put to the user and the user's
// answer, and the readers of the service's JSON replies (the number list, the list of
// service errors, the reply that shows a running text-message challenge). The readers
// are pure functions over reply texts; the requests are methods of AppleAccount.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/async/task.hpp"
#include "platform/json/json.hpp"

namespace ambrel::auth::apple_account {

// One trusted phone number of an Apple ID.
struct TrustedNumber {
  std::string number_with_dial_code;  // for display, as the service sends it
  std::string last_two_digits;
  std::string push_mode;
  std::uint32_t id = 0;  // what the user picks and the text-message requests send
  bool operator==(const TrustedNumber&) const = default;
};

// `TrustedNumber { number_with_dial_code: "...", last_two_digits: "...", push_mode: "...", id: N }`
std::string debug_string(const TrustedNumber& number);
// The list in brackets, entries joined by ", ".
std::string debug_string(const std::vector<TrustedNumber>& numbers);

// The question put to the user; a fresh one for every question.
struct TwoFactorPrompt {
  std::vector<TrustedNumber> trusted_numbers;
  std::optional<std::string> last_error;    // the service's words for the last rejected attempt
  std::optional<std::uint32_t> text_target;  // the number a text message went to
  bool choose_method = false;                // no delivery method in effect: one must be picked
  bool by_text = false;                      // the code went by text message to text_target
  bool operator==(const TwoFactorPrompt&) const = default;
};

// The user's answer.
struct TwoFactorAnswer {
  struct Code {
    std::string code;  // as entered
    bool operator==(const Code&) const = default;
  };
  struct TextTo {
    std::uint32_t id = 0;  // a trusted number
    bool operator==(const TextTo&) const = default;
  };
  struct SendToDevices {
    bool operator==(const SendToDevices&) const = default;
  };
  struct SendAgain {
    bool operator==(const SendAgain&) const = default;
  };
  struct Cancel {
    bool operator==(const Cancel&) const = default;
  };
  std::variant<Code, TextTo, SendToDevices, SendAgain, Cancel> value;
  bool operator==(const TwoFactorAnswer&) const = default;
};

// Asks the user; yields the answer or fails (the application core's fails with "Corvane
// closed" once the window is gone).
using TwoFactorCodeCallback = std::function<platform::async::Task<TwoFactorAnswer>(TwoFactorPrompt)>;

// The Apple ID as log lines show it: "j***n@example.com", "j***@example.com" for a local
// part of one or two characters (counted in characters, not bytes), "***" without an at
// sign. Applied whatever the environment.
std::string mask_email(std::string_view apple_id);

// ---- The service's JSON replies ----

// A number entry: every key required, other keys ignored; "id" a JSON integer from 0 to
// 4294967295. Throws platform::json::JsonError.
TrustedNumber trusted_number_from_json(const platform::json::Json& entry);
// An array of number entries. Throws platform::json::JsonError.
std::vector<TrustedNumber> trusted_numbers_from_json(const platform::json::Json& list);

// The first entry of a reply's "serviceErrors".
struct ServiceError {
  std::string code;     // "unknown" unless a JSON string
  std::string title;    // "No title provided" unless a JSON string
  std::string message;  // "No message provided" unless a JSON string
  bool operator==(const ServiceError&) const = default;
};
// Nothing for a body that is not JSON, not an object, or has no non-empty
// "serviceErrors" array.
std::optional<ServiceError> service_errors_message(std::string_view body);

// The "securityCode" member of a running challenge.
struct SmsSecurityCode {
  std::uint8_t length = 0;
  bool too_many_codes_sent = false;
  bool too_many_codes_validated = false;
  bool security_code_locked = false;
  bool security_code_cooldown = false;
};
// The reply to a text-message code request that shows a challenge already running.
struct SmsChallengeResponse {
  std::string mode;
  std::string type;
  std::string authentication_type;
  std::vector<TrustedNumber> trusted_phone_numbers;
  TrustedNumber trusted_phone_number;
  SmsSecurityCode security_code;
};
// Read straight from the reply text: every key required, other keys ignored, a key given
// twice in any object an error. Throws platform::json::JsonError.
SmsChallengeResponse read_sms_challenge(std::string_view body);
// A challenge for number `id` that still takes a six-digit code: mode "sms", type
// "verification", authenticationType "hsa2", the number named and listed, no limit hit.
bool challenge_active_for(const SmsChallengeResponse& challenge, std::uint32_t id);

}  // namespace ambrel::auth::apple_account
