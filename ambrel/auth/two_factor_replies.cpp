// The readers of the sign-in service's two-factor JSON replies, the question's helpers
// and the Apple ID mask. Nothing here sends a request or makes an error report, so the
// readers can be driven by any reply text.
#include <fmt/format.h>

#include <limits>
#include <vector>

#include "ambrel/auth/two_factor.hpp"
#include "platform/text/quote.hpp"

namespace ambrel::auth::apple_account {

namespace json = platform::json;
using json::Json;
using json::JsonError;

namespace {

// These replies name any number that is not a whole one in range (a fraction, a quoted or
// negative number too) an invalid value, not an invalid type.
constexpr std::string_view kRangeRefusal = "invalid value for field `{name}`, expected an integer from 0 to {max}";

// An entry that is no object, a missing member and a member of another type all give the fallback,
// so a numeric "code" of -21669 comes out as "unknown" and matches none of the codes compared
// later.
std::string string_or(const Json& entry, std::string_view name, std::string_view fallback) {
  if (entry.is_object()) {
    auto it = entry.find(name);
    if (it != entry.end() && it->is_string()) return it->get<std::string>();
  }
  return std::string(fallback);
}

}  // namespace

std::string debug_string(const TrustedNumber& n) {
  // Doubled braces print as single ones. The three texts are quoted and escaped, so a quote or
  // line break in a reply cannot blur where a field ends.
  return fmt::format("TrustedNumber {{ number_with_dial_code: {}, last_two_digits: {}, push_mode: {}, id: {} }}",
                     platform::text::debug_quote(n.number_with_dial_code), platform::text::debug_quote(n.last_two_digits),
                     platform::text::debug_quote(n.push_mode), n.id);
}

std::string debug_string(const std::vector<TrustedNumber>& numbers) {
  std::string out = "[";
  for (std::size_t i = 0; i < numbers.size(); ++i) {
    if (i) out += ", ";
    out += debug_string(numbers[i]);
  }
  return out + "]";
}

std::string mask_email(std::string_view apple_id) {
  // The first at sign splits the address, and `rest` keeps it: "a@b@c" has the local part "a" and
  // the rest "@b@c".
  const std::size_t at = apple_id.find('@');
  if (at == std::string_view::npos) return "***";
  const std::string_view local = apple_id.substr(0, at);
  const std::string rest(apple_id.substr(at));
  // Characters, not bytes: each starts at a byte that is no UTF-8 continuation byte.
  std::vector<std::string_view> chars;
  for (std::size_t i = 0; i < local.size();) {
    // Starting one past `i` makes each round advance, even on a stray continuation byte. An "é" is
    // the bytes c3 a9; a9 masked with c0 is 80, so both stay in one piece.
    std::size_t end = i + 1;
    while (end < local.size() && (static_cast<unsigned char>(local[end]) & 0xc0) == 0x80) ++end;
    chars.push_back(local.substr(i, end - i));
    i = end;
  }
  // For "@example.com" there is no character to show, and front() on an empty vector would be
  // undefined.
  if (chars.empty()) return "***" + rest;
  // First and last character of a two-character name would be the whole name, so "jo" shows as
  // "j***".
  if (chars.size() <= 2) return std::string(chars.front()) + "***" + rest;
  return std::string(chars.front()) + "***" + std::string(chars.back()) + rest;
}

TrustedNumber trusted_number_from_json(const Json& entry) {
  auto text = [&](std::string_view name) { return json::required_string(entry, name); };
  TrustedNumber n;
  n.number_with_dial_code = text("numberWithDialCode");
  n.last_two_digits = text("lastTwoDigits");
  n.push_mode = text("pushMode");
  // The upper bound passed in is the largest value of the target type, so the cast loses nothing;
  // 4294967296 is refused, not wrapped to 0.
  n.id = static_cast<std::uint32_t>(
      json::required_unsigned(entry, "id", std::numeric_limits<std::uint32_t>::max(), kRangeRefusal));
  return n;
}

std::vector<TrustedNumber> trusted_numbers_from_json(const Json& list) {
  std::vector<TrustedNumber> numbers;
  // One bad entry throws and the whole list is lost; there are no partial results.
  for (const Json& entry : json::expect_array(list)) numbers.push_back(trusted_number_from_json(entry));
  return numbers;
}

// Parse errors are swallowed here because callers use an empty result to mean "no service error"
// and then make their own failure text from the raw body.
std::optional<ServiceError> service_errors_message(std::string_view body) {
  Json reply;
  try {
    reply = json::parse_strict(body);
  } catch (const JsonError&) {
    return std::nullopt;
  }
  if (!reply.is_object()) return std::nullopt;
  auto errors = reply.find("serviceErrors");
  if (errors == reply.end() || !errors->is_array() || errors->empty()) return std::nullopt;
  // Later entries are ignored. `first` refers into `reply`, so its texts are copied out before
  // `reply` goes.
  const Json& first = errors->front();
  return ServiceError{string_or(first, "code", "unknown"), string_or(first, "title", "No title provided"),
                      string_or(first, "message", "No message provided")};
}

SmsChallengeResponse read_sms_challenge(std::string_view body) {
  // Unlike the error list, this reply decides that a code may be entered without a new message, so
  // it is read with the parser that refuses repeated keys.
  const Json reply = json::parse_strict_unique(body);
  SmsChallengeResponse c;
  c.mode = json::required_string(reply, "mode");
  c.type = json::required_string(reply, "type");
  c.authentication_type = json::required_string(reply, "authenticationType");
  c.trusted_phone_numbers = trusted_numbers_from_json(json::required_array(reply, "trustedPhoneNumbers"));
  c.trusted_phone_number = trusted_number_from_json(json::required_member(reply, "trustedPhoneNumber"));
  const Json& code = json::required_member(reply, "securityCode");
  // The bound 255 is what the one-byte field can hold, so a length of 262 throws and does not wrap
  // to 6.
  c.security_code.length = static_cast<std::uint8_t>(json::required_unsigned(code, "length", 255, kRangeRefusal));
  c.security_code.too_many_codes_sent = json::required_bool(code, "tooManyCodesSent");
  c.security_code.too_many_codes_validated = json::required_bool(code, "tooManyCodesValidated");
  c.security_code.security_code_locked = json::required_bool(code, "securityCodeLocked");
  c.security_code.security_code_cooldown = json::required_bool(code, "securityCodeCooldown");
  return c;
}

// A single unmet condition gives false, which sms_request_error turns into a failed request. With
// `id` 2 and a challenge naming number 1 the result is false even when 2 is listed, since the
// running code went to the other number.
bool challenge_active_for(const SmsChallengeResponse& c, std::uint32_t id) {
  const SmsSecurityCode& code = c.security_code;
  bool listed = false;
  for (const TrustedNumber& n : c.trusted_phone_numbers) listed = listed || n.id == id;
  return c.mode == "sms" && c.type == "verification" && c.authentication_type == "hsa2" &&
         c.trusted_phone_number.id == id && listed && code.length == 6 && !code.too_many_codes_sent &&
         !code.too_many_codes_validated && !code.security_code_locked && !code.security_code_cooldown;
}

}  // namespace ambrel::auth::apple_account
