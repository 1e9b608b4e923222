// The login state machine: the SRP login, then one step per state until the account is
// signed in, asking the user through the caller's callback where a second factor needs
// a code or a choice.
#include <fmt/format.h>

#include "ambrel/auth/apple_account.hpp"
#include "ambrel/report.hpp"
#include "platform/log/log.hpp"

namespace ambrel::auth::apple_account {

namespace {

// Bounds the passes of the loop in login(), not counting the first password login. The limit is
// tested before the state, so a LoggedIn produced by the 15th step is met at count 16 and fails;
// at most 14 steps can lead to success.
constexpr unsigned kMaxSteps = 15;

// The question a state asks, and what the answers mean in it.
enum class Question { DeviceCode, TextCode, ChooseMethod };

// Whether the server-provided data holds the token that settles an extra step.
bool holds_extra_step_token(const std::optional<platform::crypto::Secret<Dictionary>>& spd) {
  // Looks for t → com.apple.gs.idms.pet → token. A gap at any level gives false, and only the
  // presence of a string is tested, not its content.
  if (!spd) return false;
  const Dictionary* t = spd->get().get_dict("t");
  const Dictionary* pet = t ? t->get_dict("com.apple.gs.idms.pet") : nullptr;
  return pet && pet->get_string("token");
}

}  // namespace

// One state's step; yields the next state. Defined here so the answer table reads as one.
class LoginStep {
 public:
  // Keeps references and a view, no copies: the account, password and callback must outlive this
  // object. login() ensures it by holding the step in its own coroutine frame.
  LoginStep(AppleAccount& account, std::string_view password, const TwoFactorCodeCallback& ask)
      : account_(account), password_(password), ask_(ask) {}

  // login() passes its own login_state and assigns the result only after the step has finished.
  // `state` and the pointers taken from it are read after awaits, so nothing called from here may
  // replace login_state in the meantime.
  Task<LoginState> operator()(const LoginState& state) {
    if (std::holds_alternative<NeedsDevice2FA>(state)) {
      // The result is not used here; ask() later reads the account's trusted_phone_numbers to
      // offer them in the prompt, so this precedes the request for a code.
      co_await account_.get_trusted_phone_numbers();
      co_return co_await with_context("Failed to complete trusted device 2FA", account_.request_device_code());
    }
    if (std::holds_alternative<NeedsDevice2FAVerification>(state)) co_return co_await ask(Question::DeviceCode, 0);
    if (const auto* sms = std::get_if<NeedsSMS2FA>(&state)) {
      co_await account_.get_trusted_phone_numbers();
      LOG_INFO(kAppleAccountLogTarget, "SMS 2FA required");
      co_return co_await with_context("Failed to complete SMS 2FA", account_.request_sms_code(sms->phone_number_id));
    }
    if (const auto* sms = std::get_if<NeedsSMS2FAVerification>(&state)) {
      co_return co_await ask(Question::TextCode, sms->phone_number_id);
    }
    if (std::holds_alternative<NeedsUnknown2FA>(state)) {
      LOG_INFO(kAppleAccountLogTarget, "The most recently attempted 2FA Method failed, please try a different method.");
      co_return co_await ask(Question::ChooseMethod, 0);
    }
    if (const auto* extra = std::get_if<NeedsExtraStep>(&state)) {
      LOG_INFO(kAppleAccountLogTarget, "Additional authentication step required: {}", extra->au);
      // No further request is made for the extra step: either the token is already in the
      // account's data and the login counts as done, or it fails naming the step.
      if (!holds_extra_step_token(account_.spd)) fail(fmt::format("Additional authentication required: {}", extra->au));
      co_return LoggedIn{};
    }
    // NeedsLogin (LoggedIn ends the loop before a step is run for it).
    LOG_DEBUG(kAppleAccountLogTarget, "Logging in again...");
    co_return co_await with_context("Failed to login again", account_.login_email_pass(password_));
  }

 private:
  // Puts one question to the user and turns the answer into the next state. `id` matters only for
  // TextCode; the other callers pass 0, which never reaches the prompt.
  Task<LoginState> ask(Question question, std::uint32_t id) {
    TwoFactorPrompt prompt;
    prompt.trusted_numbers = account_.trusted_phone_numbers.value_or(std::vector<TrustedNumber>{});
    prompt.last_error = account_.last_2fa_error;
    if (question == Question::TextCode) prompt.text_target = id;
    prompt.choose_method = question == Question::ChooseMethod;
    prompt.by_text = question == Question::TextCode;
    TwoFactorAnswer answer = co_await ask_(std::move(prompt));
    // Cleared once the callback has answered, so an error is shown in one prompt only; if the
    // callback throws, it stays set. It must happen before act(), whose verification may be what
    // records the next one.
    account_.last_2fa_error.reset();
    co_return co_await act(question, id, std::move(answer));
  }

  Task<LoginState> act(Question question, std::uint32_t id, TwoFactorAnswer answer) {
    using A = TwoFactorAnswer;
    // A code makes sense only if it is known where it was sent, so the same answer is checked
    // against the device, checked against number `id`, or refused, depending on the question.
    if (auto* code = std::get_if<A::Code>(&answer.value)) {
      switch (question) {
        case Question::DeviceCode:
          co_return co_await with_context("Failed to verify trusted device 2FA",
                                          account_.verify_device_code(std::move(code->code)));
        case Question::TextCode:
          co_return co_await account_.verify_sms_code(id, std::move(code->code));
        case Question::ChooseMethod:
          fail("Cannot submit code without knowing which method to use");
      }
    }
    // Accepted for all three questions, so the user can switch to a text message even while a
    // device code is awaited.
    if (const auto* text_to = std::get_if<A::TextTo>(&answer.value)) co_return account_.select_trusted_number(text_to->id);
    if (std::holds_alternative<A::SendToDevices>(answer.value)) co_return NeedsDevice2FA{};
    if (std::holds_alternative<A::SendAgain>(answer.value)) {
      // Going back to the requesting state makes the next step ask for a fresh code: SendAgain
      // while a text to id 3 is awaited yields NeedsSMS2FA{3}, the same number again.
      if (question == Question::DeviceCode) co_return NeedsDevice2FA{};
      if (question == Question::TextCode) co_return NeedsSMS2FA{id};
      fail("Cannot resend code without knowing which method to use");
    }
    // Cancel.
    fail(question == Question::ChooseMethod ? "No 2FA method selected, aborting" : "No 2FA code provided, aborting");
  }

  AppleAccount& account_;
  std::string_view password_;
  const TwoFactorCodeCallback& ask_;
};

Task<void> AppleAccount::login(std::string_view password, TwoFactorCodeCallback ask) {
  LOG_INFO(kAppleAccountLogTarget, "Logging in to Apple ID: {}", mask_email(email));
  if (debug) LOG_WARN(kAppleAccountLogTarget, "Debug mode enabled: this is a security risk!");
  // The password login runs once before the loop; if it already gives LoggedIn, the first pass
  // returns without any step or prompt.
  login_state = co_await with_context("Failed to log in to Apple ID", login_email_pass(password));
  LOG_DEBUG(kAppleAccountLogTarget, "Initial login successful");

  LoginStep step(*this, password, ask);
  for (unsigned count = 1;; ++count) {
    if (count > kMaxSteps) {
      fail(fmt::format("Couldn't login after {} attempts, aborting (current state: {})", kMaxSteps,
                       debug_string(login_state)));
    }
    // Every step counts, the one that only sees LoggedIn included.
    if (std::holds_alternative<LoggedIn>(login_state)) {
      LOG_INFO(kAppleAccountLogTarget, "Successfully logged in to Apple ID");
      co_return;
    }
    // A step that throws leaves login_state at the state it was working on, since the assignment
    // happens only on success.
    login_state = co_await step(login_state);
  }
}

}  // namespace ambrel::auth::apple_account
