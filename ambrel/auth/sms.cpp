// Text-message codes: the request that has a code texted to a trusted number and the
// submission of the code, with the service's error list deciding what comes next.
#include <fmt/format.h>

#include "ambrel/auth/apple_account.hpp"
#include "ambrel/report.hpp"
#include "platform/json/json.hpp"
#include "platform/log/log.hpp"

namespace ambrel::auth::apple_account {

namespace http = platform::http;
using platform::json::Json;

namespace {

bool is_success(int status) { return status >= 200 && status <= 299; }

Json phone_number(std::uint32_t id) { return Json{{"id", id}}; }

// The service's words as failure texts, the log and the prompt show them: a reply may be
// megabytes long, so each field is cut as quoted replies are.
std::string service_words(const ServiceError& e) {
  return fmt::format("{} - {}", grandslam::quoted_reply(e.title), grandslam::quoted_reply(e.message));
}

std::string service_code(const ServiceError& e) { return grandslam::quoted_reply(e.code); }

}  // namespace

// No separator is added, so `path` has to begin with a slash.
std::string sign_in_url(std::string_view path) {
  return "https://" + std::string(grandslam::kSignInHost) + std::string(path);
}

// For id 1 the body is {"mode":"sms","phoneNumber":{"id":1}}.
std::string sms_request_body(std::uint32_t id) {
  return platform::json::to_sorted_compact(Json{{"mode", "sms"}, {"phoneNumber", phone_number(id)}});
}

std::string sms_submission_body(std::uint32_t id, std::string_view code) {
  // The code travels as a JSON string, not a number, so leading zeros as in "012345" survive.
  return platform::json::to_sorted_compact(Json{
      {"mode", "sms"}, {"phoneNumber", phone_number(id)}, {"securityCode", Json{{"code", std::string(code)}}}});
}

// Judges the reply to a code request in a fixed order: a 2xx status wins whatever the body holds,
// then a service error list, then, for 412 alone, a running challenge. What is left is a failure.
// A 412 that carries service errors is therefore reported as ServiceError and not checked for a
// challenge.
SmsRequestOutcome sms_request_error(std::uint16_t status, std::string_view body, std::uint32_t id) {
  using Kind = SmsRequestOutcome::Kind;
  if (is_success(status)) return {Kind::Sent, std::nullopt};
  if (auto error = service_errors_message(body)) return {Kind::ServiceError, std::move(error)};
  if (status == 412) {
    try {
      // read_sms_challenge throws when a key is missing or has the wrong type. That and a
      // challenge which no longer takes a code for this number both end in the same failure text
      // below.
      if (challenge_active_for(read_sms_challenge(body), id)) return {Kind::ChallengeActive, std::nullopt};
    } catch (const platform::json::JsonError&) {
      // Not a challenge reply: a plain failure below.
    }
  }
  fail(fmt::format("SMS 2FA request failed with http status {}: {}", status, grandslam::quoted_reply(body)));
}

// Expects a status already known to be no success, since it either returns an error or fails. The
// status serves the failure text alone.
ServiceError sms_code_submission_error(std::string_view body, std::uint16_t status) {
  if (auto error = service_errors_message(body)) return std::move(*error);
  fail(fmt::format("SMS 2FA code submission failed with http status {}: {}", status, grandslam::quoted_reply(body)));
}

// Asks for a text message to number `id` and maps the outcome to the next state. Anisette data is
// fetched anew for this request, as the 2FA headers are built from it.
Task<LoginState> AppleAccount::request_sms_code(std::uint32_t id) {
  auto data = co_await with_context("Failed to get anisette data for 2FA", anisette.get_anisette_data(grandslam_client));
  http::Request request = grandslam_client->put_json(sign_in_url("/auth/verify/phone"));
  request.headers.extend(build_2fa_headers(*data));
  request.set_body(sms_request_body(id));
  const http::Response reply =
      co_await with_context("Failed to request SMS 2FA", grandslam_client->send(std::move(request)));
  // The text is read before the status is judged, because sms_request_error needs both.
  const std::string text = with_context("Failed to read SMS 2FA response text", [&] { return reply.text(); });
  const SmsRequestOutcome outcome = sms_request_error(static_cast<std::uint16_t>(reply.status()), text, id);
  switch (outcome.kind) {
    case SmsRequestOutcome::Kind::Sent:
      LOG_INFO(kAppleAccountLogTarget, "SMS 2FA request sent");
      co_return NeedsSMS2FAVerification{id};
    case SmsRequestOutcome::Kind::ChallengeActive:
      LOG_INFO(kAppleAccountLogTarget, "SMS 2FA challenge already active, proceeding to verification");
      // A code for this number is still accepted, so the user can enter it without another message
      // being sent.
      co_return NeedsSMS2FAVerification{id};
    case SmsRequestOutcome::Kind::ServiceError:
      break;
  }
  // `error` is filled for Kind::ServiceError, the one kind that leaves the switch without
  // returning; a new kind must not fall through to here with it empty.
  const ServiceError& e = *outcome.error;
  // The codes compared exactly, as texts: the service's "no text to this number" and its
  // "a code is already on its way" answers.
  const bool other_method = e.code == "-28248";
  const bool code_out = e.code == "-22979" || e.code == "-22981";
  if (!other_method && !code_out) {
    fail(fmt::format("SMS 2FA request failed (code {}): {}", service_code(e), service_words(e)));
  }
  const std::string words = service_words(e);
  LOG_WARN(kAppleAccountLogTarget, "{}", words);
  // The returned state has no room for the service's words, so they are kept in this member.
  last_2fa_error = words;
  // "-28248" rules out this number, so the state names none and a method has to be chosen. The
  // other two codes keep `id`, since a code for it can still be entered.
  if (other_method) co_return NeedsUnknown2FA{};
  co_return NeedsSMS2FAVerification{id};
}

// Submits the code texted to number `id`. An accepted code leads to NeedsLogin and not LoggedIn:
// the login has to be run once more afterwards.
Task<LoginState> AppleAccount::verify_sms_code(std::uint32_t id, std::string code) {
  auto data = co_await with_context("Failed to get anisette data for 2FA", anisette.get_anisette_data(grandslam_client));
  http::Request request = grandslam_client->post_json(sign_in_url("/auth/verify/phone/securitycode"));
  request.headers.extend(build_2fa_headers(*data));
  request.set_body(sms_submission_body(id, code));
  const http::Response reply =
      co_await with_context("Failed to submit SMS 2FA code", grandslam_client->send(std::move(request)));
  const std::string text = with_context("Failed to read SMS 2FA error response text", [&] { return reply.text(); });
  if (is_success(reply.status())) {
    LOG_DEBUG(kAppleAccountLogTarget, "SMS 2FA completed, need to login again");
    co_return NeedsLogin{};
  }
  const ServiceError e = sms_code_submission_error(text, static_cast<std::uint16_t>(reply.status()));
  // Compared as text: a reply that gives the code as a JSON number reads as "unknown" and so fails
  // here. For the one code let through, the same number stays in the state and the user may type
  // again.
  if (e.code != "-21669") {
    fail(fmt::format("SMS 2FA code submission failed (code {}): {}", service_code(e), service_words(e)));
  }
  const std::string words = service_words(e);
  LOG_WARN(kAppleAccountLogTarget, "{}", words);
  last_2fa_error = words;
  co_return NeedsSMS2FAVerification{id};
}

}  // namespace ambrel::auth::apple_account
