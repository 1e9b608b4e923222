#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "corrick/services/house_arrest.hpp"
#include "tests/fakes/deadline.hpp"
#include "tests/fakes/fake_house_arrest.hpp"
#include "tests/fakes/socket_pair.hpp"
#include "tests/support/service_fixture.hpp"

namespace {

namespace plist = platform::plist;
using corrick::CorrickError;
using corrick::services::afc::afc_open_mode_write;
using corrick::services::house_arrest::HouseArrestClient;
using fakes::run_with_deadline;
using platform::async::Task;

class HouseArrestTest : public corvane::testing::ServiceFixture<fakes::FakeHouseArrest, HouseArrestClient> {
 protected:
  std::shared_ptr<fakes::FakeHouseArrest>& house = service;
};

TEST_F(HouseArrestTest, VendedConnectionSpeaksAfcInsideTheContainer) {
  auto container = house->add_container("org.tarnwick.halvex");
  const fakes::Bytes content{'p', '1', '2'};
  run_with_deadline(rt, [&]() -> Task<void> {
    auto afc = co_await client().vend_container("org.tarnwick.halvex");
    EXPECT_EQ(afc.packet_counter(), 0u);
    co_await afc.make_dir("Library/Corvane");
    auto file = co_await afc.open("Library/Corvane/CertificatePassword", afc_open_mode_write);
    co_await file.write(content);
    co_await std::move(file).close();
  }());
  auto request = house->requests().at(0);
  std::vector<std::string> keys;
  for (const auto& [k, v] : request) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"Command", "Identifier"}));
  EXPECT_EQ(*request.get_string("Command"), "VendContainer");
  EXPECT_EQ(*request.get_string("Identifier"), "org.tarnwick.halvex");
  EXPECT_EQ(container->requests().at(0).packet_num, 0u);
  EXPECT_EQ(container->tree().file("Library/Corvane/CertificatePassword"), content);
}

TEST_F(HouseArrestTest, AnyReplyWithoutErrorIsAcceptance) {
  auto container = house->add_container("a.b");
  house->set_reply({});
  run_with_deadline(rt, [&]() -> Task<void> {
    auto afc = co_await client().vend_container("a.b");
    co_await afc.make_dir("Documents");
  }());
  EXPECT_TRUE(container->tree().is_dir("Documents"));
}

TEST_F(HouseArrestTest, DeviceErrorsFailTheVend) {
  struct Case {
    std::optional<plist::Dictionary> reply;
    const char* display;
  };
  const std::vector<Case> cases = {
      {std::nullopt, "unknown error `InstallationLookupFailed` returned from device"},  // no such app
      {plist::Dictionary{{"Error", "Foo"}}, "unknown error `Foo` returned from device"},
      {plist::Dictionary{{"Error", "InvalidHostID"}}, "device does not have pairing file"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.display);
    if (tc.reply) house->set_reply(*tc.reply);
    try {
      run_with_deadline(rt, [&]() -> Task<void> { co_await client().vend_container("not.installed"); }());
      ADD_FAILURE() << "no error";
    } catch (const CorrickError& e) {
      EXPECT_STREQ(e.what(), tc.display);
    }
  }
}

}  // namespace
