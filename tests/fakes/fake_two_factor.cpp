/*
 * Plays the second sign-in step, by device code or text message, on routes of the simulated
 * sign-in host. Handlers first resolve the identity token to a user through the sign-in fake and
 * answer 401 if that fails. A correct code of either kind marks the user as verified in that same
 * fake, which is how the result reaches the next sign-in. Tests can script the text-message
 * replies; a mutex guards those and the number list.
 */
#include "tests/fakes/fake_two_factor.hpp"

#include <nlohmann/json.hpp>

#include <optional>

namespace fakes {

namespace plist = platform::plist;
using nlohmann::json;

namespace {

// Standard base64 with padding, decoded strictly; nullopt for anything else.
std::optional<std::string> base64_decode(const std::string& text) {
  static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  // Empty text passes and decodes to an empty string, which user_of then turns down for having no
  // colon.
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < text.size(); i += 4) {
    unsigned value = 0;
    int pad = 0;
    for (std::size_t j = 0; j < 4; ++j) {
      const char c = text[i + j];
      // Padding counts only in the last two places of the final group. A letter after it, as in
      // "QQ=A", is rejected below because pad is no longer zero.
      if (c == '=' && i + 4 == text.size() && j >= 2) {
        ++pad;
        value <<= 6;
        continue;
      }
      const auto at = alphabet.find(c);
      if (at == std::string::npos || pad) return std::nullopt;
      value = (value << 6) | static_cast<unsigned>(at);
    }
    // Four characters make 24 bits. "QUI=" gives 16, 20, 8 and one pad, so value is 0x414200: 0x41
    // and 0x42 are kept and the third byte is dropped.
    out.push_back(static_cast<char>(value >> 16));
    if (pad < 2) out.push_back(static_cast<char>((value >> 8) & 0xff));
    if (pad < 1) out.push_back(static_cast<char>(value & 0xff));
  }
  return out;
}

FakeHttpResponse json_reply(int status, const json& body) {
  return FakeHttpResponse::text(status, body.dump(), "application/json;charset=UTF-8");
}

FakeHttpResponse unauthorised() { return FakeHttpResponse::text(401, "identity token missing or unknown"); }

}  // namespace

// The handlers capture this and use gs_ by reference, so this object and the sign-in fake must
// outlive any request that apple still routes here.
FakeTwoFactor::FakeTwoFactor(FakeAppleServices& apple, FakeGsService& gs) : gs_(gs) {
  const std::string host = FakeAppleServices::kSignInHost;
  apple.route(host, "/auth", [this](const AppleRequest& r) { return trusted_numbers(r); });
  apple.route(host, "/auth/verify/trusteddevice", [this](const AppleRequest& r) { return device_request(r); });
  apple.route(host, "/grandslam/GsService2/validate", [this](const AppleRequest& r) { return device_check(r); });
  apple.route(host, "/auth/verify/phone", [this](const AppleRequest& r) { return sms_request(r); });
  apple.route(host, "/auth/verify/phone/securitycode", [this](const AppleRequest& r) { return sms_submission(r); });
}

// The text is pasted unparsed into the reply of trusted_numbers, so it has to be a complete JSON
// array.
void FakeTwoFactor::set_trusted_numbers(std::string json_array) {
  std::lock_guard lock(mutex_);
  numbers_ = std::move(json_array);
}

void FakeTwoFactor::script_sms_request(FakeHttpResponse reply) {
  std::lock_guard lock(mutex_);
  sms_requests_.push_back(std::move(reply));
}

void FakeTwoFactor::script_sms_submission(FakeHttpResponse reply) {
  std::lock_guard lock(mutex_);
  sms_submissions_.push_back(std::move(reply));
}

FakeHttpResponse FakeTwoFactor::service_errors(int status, const std::string& code, const std::string& title,
                                               const std::string& message) {
  // The list holds a single error object, and its code is a string, unlike the integer "ec" that
  // device_check sends.
  return json_reply(status, json{{"serviceErrors", json::array({{{"code", code}, {"title", title}, {"message", message}}})}});
}

// The same number object is both the list's one entry and the chosen number, so the id agrees in
// the two places.
std::string FakeTwoFactor::challenge_active_body(std::uint32_t id) {
  const json number = {{"numberWithDialCode", "+1 (•••) •••-••07"}, {"lastTwoDigits", "07"}, {"pushMode", "sms"}, {"id", id}};
  return json{{"mode", "sms"},
              {"type", "verification"},
              {"authenticationType", "hsa2"},
              {"trustedPhoneNumbers", json::array({number})},
              {"trustedPhoneNumber", number},
              {"securityCode",
               {{"length", 6},
                {"tooManyCodesSent", false},
                {"tooManyCodesValidated", false},
                {"securityCodeLocked", false},
                {"securityCodeCooldown", false}}}}
      .dump();
}

std::string FakeTwoFactor::user_of(const AppleRequest& r) {
  const std::string* token = r.http.header("X-Apple-Identity-Token");
  const auto identity = token ? base64_decode(*token) : std::nullopt;
  // A missing header, bad base64 and a missing colon all end up as npos here and give the empty
  // user that callers treat as unauthorised. The split is at the first colon: "a:b:c" becomes "a"
  // and "b:c".
  const auto colon = identity ? identity->find(':') : std::string::npos;
  if (colon == std::string::npos) return {};
  return gs_.user_of_session(identity->substr(0, colon), identity->substr(colon + 1)).value_or("");
}

FakeHttpResponse FakeTwoFactor::trusted_numbers(const AppleRequest& r) {
  if (user_of(r).empty()) return unauthorised();
  std::lock_guard lock(mutex_);
  return FakeHttpResponse::text(200, R"({"trustedPhoneNumbers":)" + numbers_ + R"(,"securityCode":{"length":6}})",
                                "application/json");
}

// Stores nothing, because device_check compares against a fixed code; a test can therefore submit
// that code without asking for it first.
FakeHttpResponse FakeTwoFactor::device_request(const AppleRequest& r) {
  if (user_of(r).empty()) return unauthorised();
  return FakeHttpResponse::text(200, "");
}

FakeHttpResponse FakeTwoFactor::device_check(const AppleRequest& r) {
  const std::string user = user_of(r);
  if (user.empty()) return unauthorised();
  const std::string* code = r.http.header("security-code");
  if (!code || *code != kDeviceCode) {
    return FakeAppleServices::plist_reply({{"ec", -21669}, {"em", "Incorrect verification code."}});
  }
  gs_.second_factor_verified(user);
  return FakeAppleServices::plist_reply({{"ec", 0}, {"em", "Success"}});
}

FakeHttpResponse FakeTwoFactor::sms_request(const AppleRequest& r) {
  if (user_of(r).empty()) return unauthorised();
  // Parsing without exceptions turns malformed text into a discarded value, which is_object()
  // rejects. That test must come first, since value() throws on anything but an object.
  const json body = json::parse(r.http.body, nullptr, false);
  if (!body.is_object() || body.value("mode", "") != "sms" || !body.contains("phoneNumber")) {
    return FakeHttpResponse::text(400, "malformed text-message request");
  }
  std::lock_guard lock(mutex_);
  // Reached after the identity and body checks, so a 401 or 400 does not use up a scripted reply.
  if (auto scripted = take_next(sms_requests_)) return *scripted;
  return json_reply(200, json{{"trustedPhoneNumber", body["phoneNumber"]}});
}

FakeHttpResponse FakeTwoFactor::sms_submission(const AppleRequest& r) {
  const std::string user = user_of(r);
  if (user.empty()) return unauthorised();
  const json body = json::parse(r.http.body, nullptr, false);
  // Points into body, which therefore has to stay alive until the code has been compared.
  const json* code = body.is_object() && body.contains("securityCode") ? &body["securityCode"] : nullptr;
  if (!code || !code->is_object() || !code->contains("code")) return FakeHttpResponse::text(400, "malformed submission");
  {
    std::lock_guard lock(mutex_);
    // A scripted reply replaces the code check entirely: even a correct code then leaves the user
    // unverified. The lock ends with this block, before the call into gs_.
    if (auto scripted = take_next(sms_submissions_)) return *scripted;
  }
  if ((*code)["code"] != kSmsCode) {
    return service_errors(400, "-21669", "Incorrect Verification Code", "Please enter the code again.");
  }
  gs_.second_factor_verified(user);
  return json_reply(200, json{{"securityCode", {{"code", kSmsCode}}}});
}

}  // namespace fakes
