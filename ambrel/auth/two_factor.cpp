// The two-factor requests of a sign-in: the header set they all carry, the trusted phone
// numbers, the choice of a number, and the trusted-device code request and check.
#include <fmt/format.h>

#include "ambrel/auth/apple_account.hpp"
#include "ambrel/error.hpp"
#include "ambrel/report.hpp"
#include "ambrel/util/plist.hpp"
#include "platform/bytes.hpp"
#include "platform/log/log.hpp"
#include "platform/text/base64.hpp"

namespace ambrel::auth::apple_account {

using namespace ambrel::util::plist;
namespace http = platform::http;

namespace {

// The same rejection that verify_sms_code compares as text; the plist replies give it as an
// integer.
constexpr std::int64_t kWrongCode = -21669;

// The service's rejection of a code that the user may simply type again.
const SideloadError* wrong_code_in(const Report& report) {
  // The report's own error is tried first, then its causes depth first, because with_context may
  // have wrapped the rejection. The pointer returned belongs to the report and must not outlive
  // it.
  if (const auto* e = dynamic_cast<const SideloadError*>(report.error());
      e && e->kind() == SideloadError::Kind::AuthWithMessage && e->code() == kWrongCode) {
    return e;
  }
  for (const Report& cause : report.causes()) {
    if (const SideloadError* hit = wrong_code_in(cause)) return hit;
  }
  return nullptr;
}

}  // namespace

http::HeaderMap AppleAccount::build_2fa_headers(const anisette::AnisetteData& data) const {
  http::HeaderMap headers = data.header_map();
  // The headers need the identity from an earlier login step, so a 2FA request cannot be built
  // before `spd` is set.
  if (!spd) fail("SPD data not available, cannot build 2FA headers");
  const auto [adsid, token] = with_context("Failed to build 2FA headers", [&] {
    return std::pair{plist_get_str(spd->get(), "adsid"), plist_get_str(spd->get(), "GsIdmsToken")};
  });
  std::string joined;
  joined.reserve(adsid.size() + 1 + token.size());  // built in place: no copy left in a freed buffer
  joined.append(adsid).append(1, ':').append(token);
  const platform::crypto::SecretString identity(std::move(joined));
  // The token is the base64 of "adsid:token": with "12" and "ab" it is the encoding of "12:ab",
  // "MTI6YWI=".
  headers.insert("X-Apple-Identity-Token", platform::text::base64_encode(identity.view()));
  headers.insert("X-Apple-I-MD-RINFO", data.md_rinfo);
  return headers;
}

Task<void> AppleAccount::get_trusted_phone_numbers() {
  // The list is fetched once and then reused. An empty list counts as fetched too, since the
  // optional is set.
  if (trusted_phone_numbers) co_return;
  // A failure here does not reach the caller: it is logged below and the member stays unset, so
  // the sign-in goes on without a list and the next call tries again.
  try {
    auto data =
        co_await with_context("Failed to get anisette data for 2FA", anisette.get_anisette_data(grandslam_client));
    http::Request request = grandslam_client->get_json(sign_in_url("/auth"));
    request.headers.extend(build_2fa_headers(*data));
    const http::Response reply = co_await grandslam_client->send(std::move(request));
    const std::string text = with_context("Failed to read SMS 2FA error response text", [&] { return reply.text(); });
    // A generic JSON value: a member given twice keeps its last value here.
    const auto json = platform::json::Json::parse(text, nullptr, /*allow_exceptions=*/false);
    // The status is not tested; the list's presence decides, and the status shows up in the
    // messages. The order matters: parsing without exceptions marks bad JSON as discarded, and
    // at() below needs an object that has the key.
    if (json.is_discarded() || !json.is_object() || !json.contains("trustedPhoneNumbers")) {
      fail(fmt::format("Failed to retrieve trusted phone numbers (status {}): {}", reply.status(),
                       grandslam::quoted_reply(text)));
    }
    auto numbers = with_context("Failed to parse trusted phone numbers",
                                [&] { return trusted_numbers_from_json(json.at("trustedPhoneNumbers")); });
    LOG_DEBUG(kAppleAccountLogTarget, "Retrieved {} trusted phone numbers (status {}): {}", numbers.size(), reply.status(),
              debug_string(numbers));
    // Stored last, when every entry has been read, so a half-read list is never kept. The log line
    // above has to come first because the move takes the entries away.
    trusted_phone_numbers = std::move(numbers);
  } catch (...) {
    LOG_ERROR(kAppleAccountLogTarget, "Failed to retrieve trusted phone numbers:\n{:?}", Report::current());
  }
}

LoginState AppleAccount::select_trusted_number(std::uint32_t id) const {
  // A list that was never fetched counts as empty, so each id is then refused by the failure
  // below.
  const std::vector<TrustedNumber> numbers = trusted_phone_numbers.value_or(std::vector<TrustedNumber>{});
  for (const TrustedNumber& n : numbers) {
    if (n.id == id) {
      LOG_DEBUG(kAppleAccountLogTarget, "Selected trusted number: {}", n.number_with_dial_code);
      // No message is sent here; the state names the number that request_sms_code is to be called
      // with.
      return NeedsSMS2FA{id};
    }
  }
  fail("Selected trusted number ID not found in trusted numbers");
}

Task<LoginState> AppleAccount::request_device_code() {
  LOG_DEBUG(kAppleAccountLogTarget, "Trusted device 2FA required");
  auto data = co_await with_context("Failed to get anisette data for 2FA", anisette.get_anisette_data(grandslam_client));
  http::Request request = grandslam_client->get(grandslam_client->get_url("trustedDeviceSecondaryAuth"));
  request.headers.extend(build_2fa_headers(*data));
  const http::Response reply =
      co_await with_context("Failed to request trusted device 2fa", grandslam_client->send(std::move(request)));
  // A refused request throws here, so the state moves on to verification only after the service
  // took it.
  with_context("Trusted device 2FA request failed", [&] { reply.error_for_status(); });
  LOG_INFO(kAppleAccountLogTarget, "Trusted device 2FA request sent");
  co_return NeedsDevice2FAVerification{};
}

Task<LoginState> AppleAccount::verify_device_code(std::string code) {
  auto data = co_await with_context("Failed to get anisette data for 2FA", anisette.get_anisette_data(grandslam_client));
  http::Request request = grandslam_client->get(grandslam_client->get_url("validateCode"));
  request.headers.extend(build_2fa_headers(*data));
  // A code that is no valid header value (a line break in it) fails as the send does.
  auto send = [&]() -> Task<http::Response> {
    request.headers.insert("security-code", code);
    co_return co_await grandslam_client->send(std::move(request));
  };
  const http::Response reply = co_await with_context("Failed to submit trusted device 2fa code", send());
  // Two checks follow each other: the HTTP status here, then the error inside the plist body,
  // since a code can be rejected in a reply whose status is fine.
  with_context("Trusted device 2FA code submission failed", [&] { reply.error_for_status(); });
  const std::string text = with_context("Failed to read trusted device 2FA response text", [&] { return reply.text(); });
  Dictionary dict = with_context("Failed to parse trusted device response plist",
                                 [&] { return platform::plist::parse_dictionary(platform::as_bytes(text)); });
  bool asked_again = false;
  try {
    with_context("Trusted device 2FA rejected", [&] { grandslam::grandslam_check_error(std::move(dict)); });
  } catch (const Report& rejected) {
    const SideloadError* wrong = wrong_code_in(rejected);
    // Any other rejection goes on to the caller with its context and ends the step.
    if (!wrong) throw;
    // Built inside the handler, because `wrong` points into the caught report.
    const std::string words = fmt::format("{} - {}", wrong->code(), wrong->text());
    LOG_WARN(kAppleAccountLogTarget, "{}", words);
    last_2fa_error = words;
    asked_again = true;
  }
  if (asked_again) co_return NeedsDevice2FAVerification{};
  LOG_DEBUG(kAppleAccountLogTarget, "Trusted device 2FA completed, need to login again");
  // As with a text-message code, acceptance does not finish the sign-in; the login is run again.
  co_return NeedsLogin{};
}

}  // namespace ambrel::auth::apple_account
