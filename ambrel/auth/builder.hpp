#pragma once
// AppleAccountBuilder: the settings an AppleAccount is made from (the Apple ID, the
// anisette holder, an optional URL prefix for the sign-in client, the HTTP 429 retry
// budget and the debug switch), and the making of a fresh, not yet signed-in account.
//
//   auto account = co_await AppleAccountBuilder(apple_id)
//                      .anisette_provider(std::move(provider))
//                      .login(password, ask_two_factor_code);
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "ambrel/anisette/provider.hpp"
#include "ambrel/auth/apple_account.hpp"
#include "ambrel/auth/two_factor.hpp"
#include "platform/async/task.hpp"
#include "platform/crypto/secret.hpp"

namespace ambrel::auth::builder {

using apple_account::AppleAccount;
using platform::async::Task;

inline constexpr std::uint32_t kDefaultRetryBudget = 10;

class AppleAccountBuilder {
 public:
  explicit AppleAccountBuilder(std::string email) : email_(std::move(email)) {}

  // A new holder around `provider` (its own lock, no data yet), replacing any earlier one.
  AppleAccountBuilder& anisette_provider(std::unique_ptr<anisette::AnisetteProvider> provider) &;
  AppleAccountBuilder&& anisette_provider(std::unique_ptr<anisette::AnisetteProvider> provider) &&;
  // Every request of the sign-in client goes to `prefix` + its percent-encoded address.
  AppleAccountBuilder& url_prefix(std::string prefix) &;
  AppleAccountBuilder& retry_budget(std::uint32_t budget) &;
  AppleAccountBuilder& debug(bool on) &;

  // A new account that is not signed in (AppleAccount::create with these settings); without
  // a holder, one around the default remote anisette provider.
  Task<AppleAccount> build() const;
  // build(), then AppleAccount::login with the password and the callback; the first
  // failure unchanged.
  Task<AppleAccount> login(platform::crypto::SecretString password, apple_account::TwoFactorCodeCallback ask) const;

 private:
  std::string email_;
  std::optional<anisette::AnisetteDataGenerator> anisette_;
  std::optional<std::string> url_prefix_;
  std::optional<std::uint32_t> retry_budget_;
  std::optional<bool> debug_;
};

}  // namespace ambrel::auth::builder
