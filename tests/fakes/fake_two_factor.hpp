#pragma once
// The sign-in service's two-factor endpoints for FakeAppleServices: the trusted phone
// numbers ("/auth"), the trusted-device code request and check (the URL bag's
// "trustedDeviceSecondaryAuth" and "validateCode"), and the text-message code request
// and submission ("/auth/verify/phone", "/auth/verify/phone/securitycode"). Every
// request must carry the X-Apple-Identity-Token of a session the FakeGsService handed
// out (401 otherwise); an accepted code makes that account's next proof reply plain
// success, as Apple's service does after a second factor.
//
//   fakes::FakeGsService gs(apple);
//   fakes::FakeTwoFactor two_factor(apple, gs);
//   gs.add_account({.user = kUser, .password = kPassword,
//                   .complete_status = {{"au", "trustedDeviceSecondaryAuth"}}});
//   ... login; the callback answers TwoFactorAnswer{Code{fakes::FakeTwoFactor::kDeviceCode}} ...
//   two_factor.script_sms_request(fakes::FakeTwoFactor::service_errors(412, "-22979"));
//
// Scripted replies are one-shot and used in order; with none left the endpoint answers
// by the codes. JSON is read and written with nlohmann directly, not the client's codec.
#include <deque>
#include <mutex>
#include <string>

#include "tests/fakes/fake_apple_services.hpp"
#include "tests/fakes/fake_gs_service.hpp"

namespace fakes {

class FakeTwoFactor {
 public:
  static constexpr const char* kDeviceCode = "123456";
  static constexpr const char* kSmsCode = "654321";
  // Two numbers, ids 1 and 7.
  static constexpr const char* kTrustedNumbers =
      R"([{"numberWithDialCode":"+49 ••••• •••12","lastTwoDigits":"12","pushMode":"sms","id":1},)"
      R"({"numberWithDialCode":"+1 (•••) •••-••07","lastTwoDigits":"07","pushMode":"sms","id":7}])";

  FakeTwoFactor(FakeAppleServices& apple, FakeGsService& gs);

  // The JSON array that "/auth" lists under "trustedPhoneNumbers".
  void set_trusted_numbers(std::string json_array);
  void script_sms_request(FakeHttpResponse reply);
  void script_sms_submission(FakeHttpResponse reply);

  // A JSON reply whose "serviceErrors" holds one entry with these texts.
  static FakeHttpResponse service_errors(int status, const std::string& code, const std::string& title = "Title",
                                         const std::string& message = "Message");
  // The 412 reply of a text-message challenge that is already running for number `id`.
  static std::string challenge_active_body(std::uint32_t id);

 private:
  FakeHttpResponse trusted_numbers(const AppleRequest& r);
  FakeHttpResponse device_request(const AppleRequest& r);
  FakeHttpResponse device_check(const AppleRequest& r);
  FakeHttpResponse sms_request(const AppleRequest& r);
  FakeHttpResponse sms_submission(const AppleRequest& r);
  // The user of the request's identity token, or empty.
  std::string user_of(const AppleRequest& r);

  FakeGsService& gs_;
  std::mutex mutex_;
  std::string numbers_ = kTrustedNumbers;
  std::deque<FakeHttpResponse> sms_requests_;
  std::deque<FakeHttpResponse> sms_submissions_;
};

}  // namespace fakes
