// The login state machine against the simulated sign-in service and its two-factor
// endpoints: sign-ins with and without a second factor, the trusted-device and
// text-message flows, re-asked codes, every answer in every question, the step limit,
// and the failures with their contexts.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ambrel/auth/apple_account.hpp"
#include "platform/log/log.hpp"
#include "tests/fakes/deadline.hpp"
#include "tests/fakes/fake_apple_services.hpp"
#include "tests/fakes/fake_gs_service.hpp"
#include "tests/fakes/fake_two_factor.hpp"
#include "tests/fakes/fixed_anisette_provider.hpp"
#include "tests/support/failure.hpp"

namespace account = ambrel::auth::apple_account;
namespace gs = ambrel::auth::grandslam;
namespace plist = platform::plist;
using account::TwoFactorAnswer;
using account::TwoFactorPrompt;
using fakes::FakeAppleServices;
using fakes::FakeHttpResponse;
using fakes::FakeTwoFactor;
using plist::Dictionary;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

constexpr const char* kUser = "halvex.tester@example.com";
constexpr const char* kPassword = "correct horse";
const std::string kHost = FakeAppleServices::kSignInHost;

// Takes the text as it is, with no check for length or digits, so tests can hand the login codes
// such as "1" or "12\n34".
TwoFactorAnswer code(std::string text) { return {TwoFactorAnswer::Code{std::move(text)}}; }
TwoFactorAnswer text_to(std::uint32_t id) { return {TwoFactorAnswer::TextTo{id}}; }
const TwoFactorAnswer kSendToDevices{TwoFactorAnswer::SendToDevices{}};
const TwoFactorAnswer kSendAgain{TwoFactorAnswer::SendAgain{}};
const TwoFactorAnswer kCancel{TwoFactorAnswer::Cancel{}};

// The three kinds of question, as the prompt's fields show them.
enum class Kind { DeviceCode, TextCode, ChooseMethod, Malformed };
// Works from which fields are set, and wants the exact combination for each kind. A prompt with a
// text target but without by_text, for example, comes out as Malformed, so a half-filled prompt
// fails the comparison in a test and is not taken for its nearest neighbour.
Kind kind_of(const TwoFactorPrompt& p) {
  if (!p.text_target && !p.choose_method && !p.by_text) return Kind::DeviceCode;
  if (p.text_target && !p.choose_method && p.by_text) return Kind::TextCode;
  if (!p.text_target && p.choose_method && !p.by_text) return Kind::ChooseMethod;
  return Kind::Malformed;
}

class LoginTest : public ::testing::Test {
 protected:
  // Lets a plain test body wait for a coroutine on rt_ and take its result. An exception thrown in
  // the task comes out of this call, which is what login() relies on to turn failures into text.
  template <class T>
  T run(platform::async::Task<T> task) {
    return fakes::run_with_deadline(rt_, std::move(task));
  }

  // Registers the user with the simulated service and builds a new account object for it. Tests
  // call this several times for the same user and count on the newest settings taking effect. The
  // request log and prompts_ are not reset here, so checks made after a second sign_up must look
  // at the end of the log or clear prompts_ themselves.
  void sign_up(Dictionary complete_status = {}, Dictionary spd_extra = {}) {
    gs_.add_account({.user = kUser, .password = kPassword, .complete_status = std::move(complete_status),
                     .spd_extra = std::move(spd_extra)});
    // The client is created while an earlier account still exists; emplace then destroys that
    // account and builds the new one. Login state and last_2fa_error therefore start over with
    // each sign_up.
    account_.emplace(kUser, run(gs::GrandSlamClient::create(fakes::kAnisetteClientInfo, false, apple_.url_prefix())),
                     fakes::fixed_anisette_holder(), 10, false);
  }

  // Runs login with a callback that records every question and gives the answers in
  // order (Cancel once they run out).
  std::string login(std::vector<TwoFactorAnswer> answers, const char* password = kPassword) {
    // The answers sit behind a shared_ptr so that copies of the callback take from one list. A
    // vector captured by value would be const inside this lambda, and erase would not compile.
    auto remaining = std::make_shared<std::vector<TwoFactorAnswer>>(std::move(answers));
    account::TwoFactorCodeCallback ask = [this, remaining](TwoFactorPrompt prompt) -> platform::async::Task<TwoFactorAnswer> {
      // The question is recorded before an answer is picked, so a question that ends in Cancel is
      // in prompts_ as well.
      prompts_.push_back(std::move(prompt));
      if (remaining->empty()) co_return kCancel;
      TwoFactorAnswer next = remaining->front();
      remaining->erase(remaining->begin());
      co_return next;
    };
    // Success is the empty string. A failure is its contexts and cause joined by colons, outermost
    // first, such as "Failed to login again: Unsupported SRP protocol selected: S2K".
    return corvane::testing::chain_of_failure([&] { run(account_->login(password, ask)); });
  }

  // Lists the requests of the whole test so far in order, in a short form: a sign-in request
  // appears as its operation, such as "init", and others as method and path, such as "GET /auth".
  // Lookups are left out, so expected lists need not mention them.
  std::vector<std::string> paths() const {
    std::vector<std::string> out;
    for (const auto& r : apple_.requests()) {
      if (r.path == FakeAppleServices::kLookupPath) continue;
      // Both the plist and its Request dictionary are tested before the operation is read, because
      // either may be absent. Such a request leaves op null and falls back to method and path.
      const std::string* op = r.plist && r.plist->get_dict("Request") ? r.plist->get_dict("Request")->get_string("o") : nullptr;
      out.push_back(op ? *op : r.http.method + " " + r.path);
    }
    return out;
  }
  // Covers every login made in the test, oldest first. A check after several sign_ups should
  // therefore use back() and not at(0).
  std::vector<fakes::AppleRequest> requests_to(const std::string& path) const { return apple_.requests_to(kHost, path); }

  // The order of these members matters: gs_ is built on apple_, and two_factor_ on both.
  // Destruction runs in reverse, so the account goes before the simulated services and the runtime
  // goes last.
  platform::async::Runtime rt_{2};
  FakeAppleServices apple_;
  fakes::FakeGsService gs_{apple_};
  FakeTwoFactor two_factor_{apple_, gs_};
  std::optional<account::AppleAccount> account_;
  // Grows with each login() in a test. A test that checks questions after more than one login has
  // to clear it in between.
  std::vector<TwoFactorPrompt> prompts_;
};

TEST_F(LoginTest, WithoutASecondFactorOneStepSucceeds) {
  sign_up();
  // Has to exist before the login starts, because the first expected line is logged at its
  // beginning.
  platform::log::CaptureSink sink;
  EXPECT_EQ(login({}), "");
  EXPECT_TRUE(prompts_.empty());
  EXPECT_EQ(account_->login_state, account::LoginState(account::LoggedIn{}));
  EXPECT_EQ(paths(), (std::vector<std::string>{"init", "complete"}));
  EXPECT_TRUE(sink.contains(account::kAppleAccountLogTarget, platform::log::Level::Info, "Logging in to Apple ID: h***r@example.com"));
  EXPECT_TRUE(sink.contains(account::kAppleAccountLogTarget, platform::log::Level::Info, "Successfully logged in to Apple ID"));
  // The full address must not appear in any captured line, whatever its level or target, and not
  // just be masked in the line checked above.
  for (const auto& r : sink.records()) EXPECT_THAT(r.text, Not(HasSubstr(kUser)));
}

TEST_F(LoginTest, TrustedDeviceCodeThenTheSecondSrpLogin) {
  sign_up({{"au", "trustedDeviceSecondaryAuth"}});
  EXPECT_EQ(login({code(FakeTwoFactor::kDeviceCode)}), "");
  // The code travels in the GET to validate. An accepted code does not sign the user in by itself:
  // a second init and complete follow, and they finish the login.
  EXPECT_EQ(paths(), (std::vector<std::string>{"init", "complete", "GET /auth", "GET /auth/verify/trusteddevice",
                                               "GET /grandslam/GsService2/validate", "init", "complete"}));
  ASSERT_EQ(prompts_.size(), 1u);
  EXPECT_EQ(kind_of(prompts_[0]), Kind::DeviceCode);
  ASSERT_EQ(prompts_[0].trusted_numbers.size(), 2u);
  // This is the number with id 7, the one other tests pick with text_to(7). The text-message tests
  // start with id 1.
  EXPECT_EQ(prompts_[0].trusted_numbers[1], (account::TrustedNumber{"+1 (•••) •••-••07", "07", "sms", 7}));
  EXPECT_FALSE(prompts_[0].last_error);
  EXPECT_EQ(*requests_to("/grandslam/GsService2/validate").at(0).http.header("security-code"), FakeTwoFactor::kDeviceCode);
  EXPECT_EQ(account_->login_state, account::LoginState(account::LoggedIn{}));
}

TEST_F(LoginTest, CodeAlreadySentAsksAtOnceWithTheNumbersTheSrpLoginFetched) {
  // The status carries hsc 409 and no "au". The expected requests contain no GET to
  // /auth/verify/trusteddevice, so no new code is asked for, while GET /auth still fetches the
  // numbers for the prompt.
  sign_up({{"hsc", 409}});
  EXPECT_EQ(login({code(FakeTwoFactor::kDeviceCode)}), "");
  ASSERT_EQ(prompts_.size(), 1u);
  EXPECT_EQ(kind_of(prompts_[0]), Kind::DeviceCode);
  EXPECT_EQ(prompts_[0].trusted_numbers.size(), 2u);
  EXPECT_EQ(paths(), (std::vector<std::string>{"init", "complete", "GET /auth", "GET /grandslam/GsService2/validate",
                                               "init", "complete"}));
}

TEST_F(LoginTest, AWrongCodeIsAskedAgainWithTheServicesWordsOnce) {
  sign_up({{"au", "trustedDeviceSecondaryAuth"}});
  // Three answers lead to three questions: the wrong code brings the second one with the service's
  // words, sending again brings the third without them, and the right code ends the login.
  EXPECT_EQ(login({code("000000"), kSendAgain, code(FakeTwoFactor::kDeviceCode)}), "");
  ASSERT_EQ(prompts_.size(), 3u);
  EXPECT_FALSE(prompts_[0].last_error);
  EXPECT_EQ(prompts_[1].last_error, "-21669 - Incorrect verification code.");
  EXPECT_FALSE(prompts_[2].last_error);
  // The kept error must be gone after success too, or it could turn up in the first question of a
  // later login.
  EXPECT_FALSE(account_->last_2fa_error);
  // The numbers were fetched once and shown with every question.
  EXPECT_EQ(requests_to("/auth").size(), 1u);
  // One request starts the flow and one comes from kSendAgain. The wrong code adds none, since it
  // leads to a new question and not to a new code.
  EXPECT_EQ(requests_to("/auth/verify/trusteddevice").size(), 2u);
  for (const auto& p : prompts_) EXPECT_EQ(p.trusted_numbers.size(), 2u);
}

TEST_F(LoginTest, TextMessageFlowSendsExactBodies) {
  sign_up({{"au", "secondaryAuth"}});
  EXPECT_EQ(login({code(FakeTwoFactor::kSmsCode)}), "");
  ASSERT_EQ(prompts_.size(), 1u);
  EXPECT_EQ(kind_of(prompts_[0]), Kind::TextCode);
  EXPECT_EQ(prompts_[0].text_target, 1u);
  const auto request = requests_to("/auth/verify/phone").at(0);
  EXPECT_EQ(request.http.method, "PUT");
  // The body is compared as raw text, so the order of the keys and the absence of spaces count.
  // Building the JSON in another order would fail here even though it means the same.
  EXPECT_EQ(request.http.body, R"({"mode":"sms","phoneNumber":{"id":1}})");
  const auto submission = requests_to("/auth/verify/phone/securitycode").at(0);
  EXPECT_EQ(submission.http.method, "POST");
  EXPECT_EQ(submission.http.body, R"({"mode":"sms","phoneNumber":{"id":1},"securityCode":{"code":"654321"}})");
  EXPECT_EQ(paths().back(), "complete");
  EXPECT_EQ(account_->login_state, account::LoginState(account::LoggedIn{}));
}

// Each row scripts one reply to the request for a text message. A 412 for the same number and
// error -22979 still lead to the code question, the latter showing the service's words; -28248
// leads to the choice of method; the other replies end the login before any question.
TEST_F(LoginTest, TextMessageRequestOutcomes) {
  const struct {
    const char* name;
    FakeHttpResponse reply;
    std::vector<TwoFactorAnswer> answers;
    // The kinds of question in the order they were asked. An empty list means the login failed
    // before it asked anything.
    std::vector<Kind> questions;
    std::optional<std::string> first_error;  // last_error of the first question
    std::string failure;
    std::uint32_t last_texted = 1;  // the id of the last text-message request
  } cases[] = {
      {"challenge already active", fakes::FakeHttpResponse::text(412, FakeTwoFactor::challenge_active_body(1)),
       {code(FakeTwoFactor::kSmsCode)}, {Kind::TextCode}, std::nullopt, ""},
      {"code already on its way", FakeTwoFactor::service_errors(400, "-22979", "Wait", "A code was sent."),
       {code(FakeTwoFactor::kSmsCode)}, {Kind::TextCode}, "Wait - A code was sent.", ""},
      {"no text messages to this number", FakeTwoFactor::service_errors(400, "-28248", "No SMS", "Pick another."),
       {text_to(7), code(FakeTwoFactor::kSmsCode)}, {Kind::ChooseMethod, Kind::TextCode}, "No SMS - Pick another.", "", 7},
      {"another code", FakeTwoFactor::service_errors(400, "-12345", "T", "M"), {}, {}, std::nullopt,
       "Failed to complete SMS 2FA: SMS 2FA request failed (code -12345): T - M"},
      // A reply may be megabytes: each field is cut to 512 bytes and an ellipsis.
      {"huge fields", FakeTwoFactor::service_errors(400, std::string(100000, '1'), std::string(100000, 't'),
                                                    std::string(100000, 'm')),
       {}, {}, std::nullopt,
       "Failed to complete SMS 2FA: SMS 2FA request failed (code " + std::string(512, '1') + "\u2026): " +
           std::string(512, 't') + "\u2026 - " + std::string(512, 'm') + "\u2026"},
      {"a numeric code reads as unknown", fakes::FakeHttpResponse::text(400, R"({"serviceErrors":[{"code":-22979}]})"),
       {}, {}, std::nullopt,
       "Failed to complete SMS 2FA: SMS 2FA request failed (code unknown): No title provided - No message provided"},
      {"challenge for another number", fakes::FakeHttpResponse::text(412, FakeTwoFactor::challenge_active_body(7)), {},
       {}, std::nullopt,
       "Failed to complete SMS 2FA: SMS 2FA request failed with http status 412: " +
           FakeTwoFactor::challenge_active_body(7)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The fixture lives through all rows, so questions of the row before would otherwise be
    // counted in this one.
    prompts_.clear();
    sign_up({{"au", "secondaryAuth"}});
    // The scripted reply answers one request. In the row that switches to number 7, the second
    // request gets the service's normal answer, and the code question follows.
    two_factor_.script_sms_request(c.reply);
    EXPECT_EQ(login(c.answers), c.failure);
    std::vector<Kind> kinds;
    for (const auto& p : prompts_) kinds.push_back(kind_of(p));
    EXPECT_EQ(kinds, c.questions);
    // Rows that fail before a question have no first prompt to look at; indexing the empty vector
    // would be undefined.
    if (!prompts_.empty()) {
      EXPECT_EQ(prompts_[0].last_error, c.first_error);
    }
    // The log spans all rows, so the newest request is the one that belongs to this row. For the
    // row that picks another number it must name 7, for the others 1.
    EXPECT_EQ(requests_to("/auth/verify/phone").back().http.body, account::sms_request_body(c.last_texted));
  }
}

TEST_F(LoginTest, TextMessageCodeRejections) {
  sign_up({{"au", "secondaryAuth"}});
  // A wrong text-message code is asked for again with the same number as target, and the right
  // code then completes the login.
  EXPECT_EQ(login({code("111111"), code(FakeTwoFactor::kSmsCode)}), "");
  ASSERT_EQ(prompts_.size(), 2u);
  EXPECT_EQ(prompts_[1].last_error, "Incorrect Verification Code - Please enter the code again.");
  EXPECT_EQ(prompts_[1].text_target, 1u);

  // Rejections other than a wrong code end the login. A reply with service errors is reported by
  // code, title and message, and one that is not in that form by HTTP status and body.
  const struct {
    FakeHttpResponse reply;
    std::string failure;
  } cases[] = {
      {FakeTwoFactor::service_errors(400, "-20000", "Locked", "Too many."),
       "SMS 2FA code submission failed (code -20000): Locked - Too many."},
      {fakes::FakeHttpResponse::text(503, "<html>busy</html>"),
       "SMS 2FA code submission failed with http status 503: <html>busy</html>"},
      {FakeTwoFactor::service_errors(400, "-20000", std::string(100000, 't'), std::string(100000, 'm')),
       "SMS 2FA code submission failed (code -20000): " + std::string(512, 't') + "\u2026 - " + std::string(512, 'm') +
           "\u2026"},
  };
  for (const auto& c : cases) {
    // The trace is cut to 80 characters because one expected failure holds two fields of 512
    // characters and would swamp the output.
    SCOPED_TRACE(c.failure.substr(0, 80));
    sign_up({{"au", "secondaryAuth"}});
    two_factor_.script_sms_submission(c.reply);
    // The submission's failure reaches the caller without a context of the login's.
    EXPECT_EQ(login({code(FakeTwoFactor::kSmsCode)}), c.failure);
  }
}

TEST_F(LoginTest, EveryAnswerInEveryQuestion) {
  const Dictionary device{{"au", "trustedDeviceSecondaryAuth"}};
  const Dictionary sms{{"au", "secondaryAuth"}};
  // The trusted numbers in these tests have the ids 1 and 7, so 9 must be refused before any text
  // message is requested for it.
  const TwoFactorAnswer to_unknown_method = text_to(9);  // none of the trusted numbers
  const struct {
    const char* name;
    // Decides which question comes first: the trusted-device status leads to the device code, the
    // other one to a text message.
    Dictionary status;
    bool choose_first;  // the text-message request answers -28248: the choice of method
    std::vector<TwoFactorAnswer> answers;
    std::string failure;
    std::vector<std::string> tail;  // the last requests
  } cases[] = {
      {"device: cancel", device, false, {kCancel}, "No 2FA code provided, aborting", {}},
      {"device: send again", device, false, {kSendAgain, code(FakeTwoFactor::kDeviceCode)}, "", {}},
      {"device: text instead", device, false, {text_to(7), code(FakeTwoFactor::kSmsCode)}, "",
       {"PUT /auth/verify/phone", "POST /auth/verify/phone/securitycode", "init", "complete"}},
      {"device: unknown number", device, false, {to_unknown_method},
       "Selected trusted number ID not found in trusted numbers", {}},
      {"text: cancel", sms, false, {kCancel}, "No 2FA code provided, aborting", {}},
      {"text: send again", sms, false, {kSendAgain, code(FakeTwoFactor::kSmsCode)}, "",
       {"PUT /auth/verify/phone", "PUT /auth/verify/phone", "POST /auth/verify/phone/securitycode", "init", "complete"}},
      {"text: to the devices", sms, false, {kSendToDevices, code(FakeTwoFactor::kDeviceCode)}, "",
       {"GET /auth/verify/trusteddevice", "GET /grandslam/GsService2/validate", "init", "complete"}},
      {"choice: cancel", sms, true, {kCancel}, "No 2FA method selected, aborting", {}},
      {"choice: a code", sms, true, {code("1")}, "Cannot submit code without knowing which method to use", {}},
      {"choice: send again", sms, true, {kSendAgain}, "Cannot resend code without knowing which method to use", {}},
      {"choice: unknown number", sms, true, {to_unknown_method},
       "Selected trusted number ID not found in trusted numbers", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sign_up(c.status);
    // Scripted after sign_up and before login, so that the first request for a text message gets
    // the refusal and the login has to ask for a method.
    if (c.choose_first) two_factor_.script_sms_request(FakeTwoFactor::service_errors(400, "-28248"));
    EXPECT_EQ(login(c.answers), c.failure);
    if (!c.tail.empty()) {
      const auto all = paths();
      // Must stop the row when too few requests were made, because the subtraction below would
      // otherwise step before the start of the vector.
      ASSERT_GE(all.size(), c.tail.size());
      EXPECT_EQ(std::vector<std::string>(all.end() - static_cast<std::ptrdiff_t>(c.tail.size()), all.end()), c.tail);
    }
  }
}

TEST_F(LoginTest, TheCallbacksErrorEndsTheLoginUnchanged) {
  sign_up({{"au", "trustedDeviceSecondaryAuth"}});
  account::TwoFactorCodeCallback ask = [](TwoFactorPrompt) -> platform::async::Task<TwoFactorAnswer> {
    ambrel::fail("Corvane closed");
    // Not reached, but needed: a co_return is what makes this lambda a coroutine. Without it the
    // exception would leave the call itself and not the awaited task.
    co_return kCancel;
  };
  EXPECT_EQ(corvane::testing::chain_of_failure([&] { run(account_->login(kPassword, ask)); }), "Corvane closed");
  // The state stays where the question was asked, since an error from the callback neither
  // finishes the verification nor sends the account back to the start.
  EXPECT_EQ(account_->login_state, account::LoginState(account::NeedsDevice2FAVerification{}));
}

TEST_F(LoginTest, TheStepLimitNamesTheStateItWasHitIn) {
  const struct {
    const char* name;
    Dictionary status;
    // Twenty answers are more than 15 steps can use up. With fewer, the list could run out and the
    // login would end in Cancel before it reached the limit.
    std::vector<TwoFactorAnswer> answers;
    // The text expected in parentheses at the end of the error. For text messages it includes the
    // id of the number, here 1.
    std::string state;
  } cases[] = {
      {"device codes asked for again and again", {{"au", "trustedDeviceSecondaryAuth"}},
       std::vector<TwoFactorAnswer>(20, kSendAgain), "NeedsDevice2FAVerification"},
      {"text messages asked for again and again", {{"au", "secondaryAuth"}}, std::vector<TwoFactorAnswer>(20, kSendAgain),
       "NeedsSMS2FAVerification(1)"},
      // Six repetitions and the code: the 15th step is the second SRP login, and
      // handling its LoggedIn would take a 16th.
      {"signed in by the 15th step", {{"au", "trustedDeviceSecondaryAuth"}},
       {kSendAgain, kSendAgain, kSendAgain, kSendAgain, kSendAgain, kSendAgain, code(FakeTwoFactor::kDeviceCode)},
       "LoggedIn"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sign_up(c.status);
    EXPECT_EQ(login(c.answers), "Couldn't login after 15 attempts, aborting (current state: " + c.state + ")");
  }
  // Five repetitions: signed in with the 15th step.
  sign_up({{"au", "trustedDeviceSecondaryAuth"}});
  // Together with the last row this pins the limit from both sides: one more kSendAgain and the
  // same login is reported as failed, though the code was right.
  EXPECT_EQ(login({kSendAgain, kSendAgain, kSendAgain, kSendAgain, kSendAgain, code(FakeTwoFactor::kDeviceCode)}), "");
}

TEST_F(LoginTest, ExtraStepNeedsTheTokenInTheServerProvidedData) {
  // The token lies three levels deep, under "t", then the service name, then "token". With it
  // present the login counts as complete although the status asks for a further step that has no
  // handling of its own.
  const Dictionary token{{"t", Dictionary{{"com.apple.gs.idms.pet", Dictionary{{"token", "pet-token"}}}}}};
  sign_up({{"au", "federatedAuth"}}, token);
  EXPECT_EQ(login({}), "");
  EXPECT_EQ(paths(), (std::vector<std::string>{"init", "complete"}));

  // A token that is a number must be treated like a missing one, so both rows expect the same
  // failure, which names the "au" value.
  const Dictionary not_a_string{{"t", Dictionary{{"com.apple.gs.idms.pet", Dictionary{{"token", 5}}}}}};
  for (const Dictionary& extra : {Dictionary{}, not_a_string}) {
    sign_up({{"au", "federatedAuth"}}, extra);
    EXPECT_EQ(login({}), "Additional authentication required: federatedAuth");
  }
}

TEST_F(LoginTest, FailuresCarryTheStepsContext) {
  sign_up();
  EXPECT_EQ(login({}, "wrong password"),
            "Failed to log in to Apple ID: GrandSlam error during proof login request: Auth error -20101: Your Apple ID "
            "or password was entered incorrectly.");

  // The second SRP login after an accepted code.
  sign_up({{"au", "trustedDeviceSecondaryAuth"}});
  // Two replies are queued for two SRP logins. The first entry changes nothing, so the first login
  // goes through; the second entry alters "sp" and breaks the login that follows the code.
  gs_.script_init({});
  gs_.script_init({.edit = [](Dictionary& r) { r.set("sp", "S2K"); }});
  EXPECT_EQ(login({code(FakeTwoFactor::kDeviceCode)}), "Failed to login again: Unsupported SRP protocol selected: S2K");
  // The code was accepted, so no verification is pending any more. What remains to be done is the
  // SRP login, and the state says so.
  EXPECT_EQ(account_->login_state, account::LoginState(account::NeedsLogin{}));

  // A code that cannot travel as a header value.
  sign_up({{"au", "trustedDeviceSecondaryAuth"}});
  const std::string broken = login({code("12\n34")});
  // rfind with position 0 tests for a prefix. The rest of the message is left open here, and the
  // whole text is printed if the check fails.
  EXPECT_EQ(broken.rfind("Failed to verify trusted device 2FA: Failed to submit trusted device 2fa code: ", 0), 0u)
      << broken;

  // A rejection other than a wrong code.
  sign_up({{"au", "trustedDeviceSecondaryAuth"}});
  // Error -20209 is not the wrong-code error -21669, so it must end the login and not lead to
  // another question.
  apple_.script(kHost, "/grandslam/GsService2/validate",
                {FakeAppleServices::plist_reply({{"ec", -20209}, {"em", "Locked."}})});
  EXPECT_EQ(login({code(FakeTwoFactor::kDeviceCode)}),
            "Failed to verify trusted device 2FA: Trusted device 2FA rejected: Auth error -20209: Locked.");

  // The code request refused by HTTP status.
  sign_up({{"au", "trustedDeviceSecondaryAuth"}});
  apple_.script(kHost, "/auth/verify/trusteddevice", {fakes::FakeHttpResponse::text(503, "busy")});
  // No answers are given because the login has to fail at the request for the code, before it asks
  // anything. Had it asked, the error would speak of a missing code.
  const std::string refused = login({});
  EXPECT_EQ(refused.rfind("Failed to complete trusted device 2FA: Trusted device 2FA request failed: ", 0), 0u) << refused;
}

}  // namespace
