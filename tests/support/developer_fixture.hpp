#pragma once
// A test fixture with the simulated developer services behind the simulated Apple
// services, and sessions made from the fake's app token and adsid with a fixed anisette
// provider: for tests of the developer-services session and its operations.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "ambrel/auth/grandslam.hpp"
#include "ambrel/dev/developer_session.hpp"
#include "ambrel/report.hpp"
#include "platform/async/runtime.hpp"
#include "tests/fakes/deadline.hpp"
#include "tests/fakes/fake_apple_services.hpp"
#include "tests/fakes/fake_developer_services.hpp"
#include "tests/fakes/fixed_anisette_provider.hpp"

namespace corvane::testing {

class DeveloperServicesTest : public ::testing::Test {
 protected:
  DeveloperServicesTest() { services_.attach(apple_); }

  template <class T>
  T run(platform::async::Task<T> task) {
    return fakes::run_with_deadline(rt_, std::move(task));
  }
  // The report a task fails with.
  template <class T>
  ambrel::Report failure_of(platform::async::Task<T> task) {
    try {
      run(std::move(task));
    } catch (...) {
      return ambrel::Report::current();
    }
    ADD_FAILURE() << "the task succeeded";
    return ambrel::Report("nothing thrown");
  }

  std::shared_ptr<const ambrel::auth::grandslam::GrandSlamClient> client() {
    if (!client_) {
      client_ = run(ambrel::auth::grandslam::GrandSlamClient::create(fakes::kAnisetteClientInfo, false,
                                                                      apple_.url_prefix()));
    }
    return client_;
  }
  // A session as a sign-in would open it; another adsid to try what the header check does.
  ambrel::dev::DeveloperSession session(std::string adsid = {}) {
    return ambrel::dev::DeveloperSession(services_.options().app_token,
                                         adsid.empty() ? services_.options().adsid : adsid, client(),
                                         fakes::fixed_anisette_holder());
  }
  // The fake's first team, as listTeams would give it.
  static ambrel::dev::DeveloperTeam team() { return {std::nullopt, "TEAM000001", std::nullopt, std::nullopt}; }

  // The keys of a request body after the four envelope keys.
  static std::vector<std::string> keys_after_envelope(const platform::plist::Dictionary& body) {
    std::vector<std::string> keys;
    std::size_t i = 0;
    for (const auto& [key, value] : body) {
      if (i++ >= 4) keys.push_back(key);
    }
    return keys;
  }

  platform::async::Runtime rt_{2};
  // The developer services outlive the server whose handlers reach them.
  fakes::FakeDeveloperServices services_;
  fakes::FakeAppleServices apple_;
  std::shared_ptr<const ambrel::auth::grandslam::GrandSlamClient> client_;
};

}  // namespace corvane::testing
