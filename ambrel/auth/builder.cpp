/*
 * Gathers optional settings and turns them into an account. The setters only store a value, and
 * calling one again replaces what it stored before. build() reads the settings, fills in defaults
 * for the ones left unset and hands them to AppleAccount::create; login() feeds the task from
 * build() into a helper coroutine that signs the new account in.
 */
#include "ambrel/auth/builder.hpp"

#include "ambrel/anisette/remote_v3/remote_v3.hpp"
#include "platform/crypto/secret.hpp"

namespace ambrel::auth::builder {

AppleAccountBuilder& AppleAccountBuilder::anisette_provider(std::unique_ptr<anisette::AnisetteProvider> provider) & {
  anisette_.emplace(std::move(provider));
  return *this;
}

AppleAccountBuilder&& AppleAccountBuilder::anisette_provider(std::unique_ptr<anisette::AnisetteProvider> provider) && {
  anisette_.emplace(std::move(provider));
  return std::move(*this);
}

AppleAccountBuilder& AppleAccountBuilder::url_prefix(std::string prefix) & {
  url_prefix_ = std::move(prefix);
  return *this;
}

AppleAccountBuilder& AppleAccountBuilder::retry_budget(std::uint32_t budget) & {
  retry_budget_ = budget;
  return *this;
}

AppleAccountBuilder& AppleAccountBuilder::debug(bool on) & {
  debug_ = on;
  return *this;
}

Task<AppleAccount> AppleAccountBuilder::build() const {
  // build() is const and leaves the stored holder in place, so this is a copy; the default
  // provider is made only when none was set.
  anisette::AnisetteDataGenerator holder =
      anisette_ ? *anisette_ : anisette::AnisetteDataGenerator(anisette::remote_v3::RemoteV3AnisetteProvider::default_());
  // Everything the coroutine needs is handed over here, so the builder may go first.
  return AppleAccount::create(email_, std::move(holder), debug_.value_or(false), url_prefix_,
                              retry_budget_.value_or(kDefaultRetryBudget));
}

namespace {

// The password is the coroutine's own: it is wiped however the login ends.
Task<AppleAccount> build_and_login(Task<AppleAccount> build, platform::crypto::SecretString password,
                                   apple_account::TwoFactorCodeCallback ask) {
  // login() takes the password as a view, so `password` has to stay alive in this frame until that
  // await finishes. If either await throws, no account is returned.
  AppleAccount account = co_await std::move(build);
  co_await account.login(password.text(), std::move(ask));
  co_return account;
}

}  // namespace

Task<AppleAccount> AppleAccountBuilder::login(platform::crypto::SecretString password,
                                              apple_account::TwoFactorCodeCallback ask) const {
  return build_and_login(build(), std::move(password), std::move(ask));
}

}  // namespace ambrel::auth::builder
