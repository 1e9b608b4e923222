#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "corrick/services/installation_proxy.hpp"
#include "tests/fakes/deadline.hpp"
#include "tests/fakes/fake_installation_proxy.hpp"
#include "tests/fakes/socket_pair.hpp"
#include "tests/support/plist_keys.hpp"
#include "tests/support/service_fixture.hpp"

namespace {

namespace plist = platform::plist;
using corrick::CorrickError;
using corrick::services::installation_proxy::InstallationProxyClient;
using fakes::run_with_deadline;
using platform::async::Task;

using corvane::testing::keys_of;

class InstallationProxyTest
    : public corvane::testing::ServiceFixture<fakes::FakeInstallationProxy, InstallationProxyClient> {
 protected:
  InstallationProxyTest() : InstallationProxyTest(std::make_shared<fakes::AfcTree>()) {}
  explicit InstallationProxyTest(std::shared_ptr<fakes::AfcTree> tree)
      : ServiceFixture(std::make_shared<fakes::FakeInstallationProxy>(tree)), staging(std::move(tree)) {}

  std::shared_ptr<fakes::AfcTree> staging;
  std::shared_ptr<fakes::FakeInstallationProxy>& proxy = service;
};

TEST_F(InstallationProxyTest, LookupSendsTheOptionsAndReturnsTheMatchingApps) {
  proxy->add_app({"org.tarnwick.halvex", "User", {{"CFBundleShortVersionString", "2.1"}}});
  proxy->add_app({"com.apple.mobilesafari", "System", {}});
  using Ids = std::optional<std::vector<std::string>>;
  struct Case {
    std::optional<std::string> type;
    Ids ids;
    plist::Dictionary sent;
    std::vector<std::string> found;
  };
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, {{"ApplicationType", "Any"}}, {"com.apple.mobilesafari", "org.tarnwick.halvex"}},
      {"User", std::nullopt, {{"ApplicationType", "User"}}, {"org.tarnwick.halvex"}},
      {"Any",
       Ids{{"org.tarnwick.halvex", "x.y"}},
       {{"ApplicationType", "Any"}, {"BundleIDs", plist::Array{"org.tarnwick.halvex", "x.y"}}},
       {"org.tarnwick.halvex"}},
  };
  auto c = client();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    auto apps = run_with_deadline(rt, c.lookup(cases[i].type, cases[i].ids));
    std::vector<std::string> found;
    for (const auto& [id, attrs] : apps) found.push_back(id);
    EXPECT_EQ(found, cases[i].found);
    EXPECT_EQ(proxy->lookup_options().at(i), cases[i].sent);
    EXPECT_EQ(keys_of(proxy->requests().at(i)), (std::vector<std::string>{"Command", "ClientOptions"}));
  }
  auto apps = run_with_deadline(rt, c.lookup("User", std::nullopt));
  EXPECT_EQ(*apps.at("org.tarnwick.halvex").as_dict()->get_string("CFBundleShortVersionString"), "2.1");
}

TEST_F(InstallationProxyTest, LookupRepliesWithoutAResultDictionary) {
  auto c = client();
  proxy->set_reply("Lookup", {{"LookupResult", plist::Dictionary{}}});
  EXPECT_TRUE(run_with_deadline(rt, c.lookup()).empty());

  struct Case {
    plist::Dictionary reply;
    CorrickError::Kind kind;
    const char* display;
  };
  const std::vector<Case> cases = {
      {{{"LookupResult", plist::Array{}}}, CorrickError::Kind::UnexpectedResponse,
       "unexpected response from device: missing LookupResult dictionary in response"},
      {{{"Status", "Complete"}}, CorrickError::Kind::UnexpectedResponse,
       "unexpected response from device: missing LookupResult dictionary in response"},
      {{{"Error", "Foo"}, {"ErrorDescription", "Bar"}}, CorrickError::Kind::UnknownErrorType,
       "unknown error `Foo (Bar)` returned from device"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.display);
    proxy->set_reply("Lookup", tc.reply);
    try {
      run_with_deadline(rt, c.lookup());
      ADD_FAILURE() << "no error";
    } catch (const CorrickError& e) {
      EXPECT_EQ(e.kind(), tc.kind);
      EXPECT_STREQ(e.what(), tc.display);
    }
  }
}

TEST_F(InstallationProxyTest, InstallReplyLoopChecksFailureThenProgressThenCompletion) {
  staging->make_dir("PublicStaging/Halvex.app");
  using D = plist::Dictionary;
  struct Case {
    const char* name;
    std::vector<D> replies;
    std::vector<std::uint64_t> progress;
    const char* failure;  // display text, or null for success
  };
  const std::vector<Case> cases = {
      {"complete at once", {D{{"Status", "Complete"}}}, {}, nullptr},
      {"progress in order",
       {D{{"PercentComplete", 5}}, D{{"PercentComplete", 40}, {"Status", "Installing"}}, D{{"PercentComplete", 40}},
        D{{"PercentComplete", 100}}, D{{"Status", "Complete"}}},
       {5, 40, 40, 100},
       nullptr},
      {"unusable percentages are skipped",
       {D{{"PercentComplete", -1}}, D{{"PercentComplete", 12.5}}, D{{"Status", "Complete"}}},
       {},
       nullptr},
      {"percentage before completion", {D{{"PercentComplete", 90}, {"Status", "Complete"}}}, {90}, nullptr},
      {"description wins over completion",
       {D{{"ErrorDescription", "disk full"}, {"Status", "Complete"}}},
       {},
       "installation proxy operation failed: disk full"},
      {"description wins over progress",
       {D{{"PercentComplete", 30}, {"ErrorDescription", "no"}}},
       {},
       "installation proxy operation failed: no"},
      {"a non-string description is no failure", {D{{"ErrorDescription", 5}, {"Status", "Complete"}}}, {}, nullptr},
      {"device error",
       {D{{"Error", "ApplicationVerificationFailed"}, {"ErrorDescription", "bad signature"}}},
       {},
       "Application verification failed: bad signature"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    proxy->script_install(tc.replies);
    auto c = client();
    std::vector<std::uint64_t> progress;
    try {
      run_with_deadline(rt, c.install("PublicStaging/Halvex.app", {{"PackageType", "Developer"}},
                                      [&](std::uint64_t p) { progress.push_back(p); }));
      EXPECT_EQ(tc.failure, nullptr);
    } catch (const CorrickError& e) {
      ASSERT_NE(tc.failure, nullptr) << e.what();
      EXPECT_STREQ(e.what(), tc.failure);
    }
    EXPECT_EQ(progress, tc.progress);
  }
  auto request = proxy->requests().back();
  EXPECT_EQ(keys_of(request), (std::vector<std::string>{"Command", "ClientOptions", "PackagePath"}));
  EXPECT_EQ(*request.get_dict("ClientOptions"), (D{{"PackageType", "Developer"}}));
}

TEST_F(InstallationProxyTest, InstallOfAStagedBundleLandsOnTheDevice) {
  plist::Dictionary info{{"CFBundleIdentifier", "org.tarnwick.halvex"}, {"CFBundleShortVersionString", "3.0"}};
  std::string xml = plist::to_xml(info);
  staging->put_file("PublicStaging/Halvex.app/Info.plist", fakes::Bytes(xml.begin(), xml.end()));
  staging->put_file("PublicStaging/Halvex.app/Halvex", {1, 2, 3});
  auto c = client();
  try {
    run_with_deadline(rt, c.install("PublicStaging/Missing.app", {}, nullptr));
    ADD_FAILURE() << "installed a package that was never staged";
  } catch (const CorrickError& e) {
    EXPECT_EQ(e.kind(), CorrickError::Kind::UnknownErrorType);
  }
  run_with_deadline(rt, c.install("PublicStaging/Halvex.app", {{"PackageType", "Developer"}}, nullptr));

  auto installed = proxy->installed();
  ASSERT_EQ(installed.size(), 1u);
  EXPECT_EQ(installed[0].files.size(), 2u);
  EXPECT_EQ(installed[0].files.at("Halvex"), (fakes::Bytes{1, 2, 3}));
  auto apps = run_with_deadline(rt, c.lookup("User", std::nullopt));
  ASSERT_EQ(apps.count("org.tarnwick.halvex"), 1u);
  EXPECT_EQ(*apps.at("org.tarnwick.halvex").as_dict()->get_string("CFBundleShortVersionString"), "3.0");
}

}  // namespace
