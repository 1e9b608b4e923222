#pragma once
// Apple's side of an Apple ID, simulated on loopback for the real sign-in: the sign-in
// service with its two-factor endpoints, the anisette server (provisioning through the
// simulated Apple endpoints) and the developer services, which accept the credentials the
// sign-in issued once the account is signed up.
//
//   corvane::testing::SimulatedAppleId apple;
//   apple.sign_up("ada@example.com", "pw");
//   co_await signing::sign_in_with_apple_id("ada@example.com", "pw", std::nullopt,
//                                           apple.anisette.url(), worker, apple.sign_in_options());
#include <string>

#include "corvane/signing/sign_in.hpp"
#include "platform/plist/value.hpp"
#include "tests/fakes/fake_anisette_server.hpp"
#include "tests/fakes/fake_apple_services.hpp"
#include "tests/fakes/fake_developer_services.hpp"
#include "tests/fakes/fake_gs_service.hpp"
#include "tests/fakes/fake_two_factor.hpp"

namespace corvane::testing {

struct SimulatedAppleId {
  explicit SimulatedAppleId(fakes::FakeDeveloperServices::Options options = {}) : dev(std::move(options)) {
    fakes::serve_provisioning(apple, anisette.secret());
    dev.attach(apple);
  }

  // The account the sign-in service knows; the developer services then take the
  // credentials its sign-in hands out.
  void sign_up(const std::string& user, const std::string& password, platform::plist::Dictionary complete_status = {}) {
    fakes::GsAccountOptions account;
    account.user = user;
    account.password = password;
    account.complete_status = std::move(complete_status);
    const fakes::GsSession issued = gs.add_account(std::move(account));
    dev.set_credentials(fakes::FakeGsService::token_for("com.apple.gs.xcode.auth"), issued.adsid);
  }

  // Every request of the sign-in goes to the simulated services.
  signing::SignInOptions sign_in_options() const { return {apple.url_prefix()}; }

  // The services outlive the servers whose handlers reach them.
  fakes::FakeDeveloperServices dev;
  fakes::FakeAppleServices apple;
  fakes::FakeAnisetteServer anisette;
  fakes::FakeGsService gs{apple};
  fakes::FakeTwoFactor two_factor{apple, gs};
};

}  // namespace corvane::testing
