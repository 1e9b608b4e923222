/*
 * Checks, with no session or server involved, how a developer-services request is put together:
 * the body, where the envelope keys come ahead of the caller's fields, and the operation address
 * with its platform segment. Bodies are compared by key order as well as by value, so a change in
 * the builder's insertion order fails here even when no value changes.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ambrel/dev/developer_session.hpp"
#include "tests/support/plist_keys.hpp"

namespace dev = ambrel::dev;
namespace plist = platform::plist;
using ::testing::AnyOf;

namespace {

using corvane::testing::keys_of;

}  // namespace

TEST(DeveloperEnvelope, EnvelopeFirstThenFieldsInOrder) {
  const plist::Dictionary fields{{"teamId", "TEAM1"}, {"name", "Halvex"}};
  const auto body = dev::request_body(&fields);
  EXPECT_EQ(keys_of(body),
            (std::vector<std::string>{"clientId", "protocolVersion", "requestId", "userLocale", "teamId", "name"}));
  EXPECT_EQ(*body.get_string("clientId"), "XABBG36SBA");
  EXPECT_EQ(*body.get_string("protocolVersion"), "QH65B2");
  EXPECT_EQ(*body.find("userLocale"), plist::Value(plist::Array{"en_US"}));
  EXPECT_EQ(*body.get_string("teamId"), "TEAM1");

  EXPECT_EQ(keys_of(dev::request_body(nullptr)),
            (std::vector<std::string>{"clientId", "protocolVersion", "requestId", "userLocale"}));

  // A field named like an envelope key takes the envelope's place.
  const plist::Dictionary clash{{"teamId", "T"}, {"protocolVersion", "X"}};
  // The replaced key keeps its position: protocolVersion stays second and appears once, now
  // holding "X", while teamId is appended as usual.
  const auto replaced = dev::request_body(&clash);
  EXPECT_EQ(keys_of(replaced),
            (std::vector<std::string>{"clientId", "protocolVersion", "requestId", "userLocale", "teamId"}));
  EXPECT_EQ(*replaced.get_string("protocolVersion"), "X");
}

TEST(DeveloperEnvelope, EveryRequestGetsItsOwnUpperCaseVersion4Id) {
  // auto makes a copy of the string, which must outlive the temporary body it came from.
  const auto first = *dev::request_body(nullptr).get_string("requestId");
  const auto second = *dev::request_body(nullptr).get_string("requestId");
  EXPECT_NE(first, second);
  for (const std::string& id : {first, second}) {
    SCOPED_TRACE(id);
    ASSERT_EQ(id.size(), 36u);
    EXPECT_EQ(id[8], '-');
    // In the 8-4-4-4-12 layout of a UUID, index 14 is the version digit and index 19 carries the
    // variant bits, which allow just 8, 9, A or B.
    EXPECT_EQ(id[14], '4');
    EXPECT_THAT(id[19], AnyOf('8', '9', 'A', 'B'));
    EXPECT_EQ(id.find_first_of("abcdef"), std::string::npos);
  }
}

TEST(DeveloperEnvelope, OperationAddresses) {
  // No platform and Unspecified are different requests: the first falls back to the ios/ segment,
  // the second leaves the segment out.
  EXPECT_EQ(dev::operation_url("listDevices", std::nullopt),
            "https://developerservices2.apple.com/services/QH65B2/ios/listDevices.action?clientId=XABBG36SBA");
  EXPECT_EQ(dev::operation_url("listTeams", dev::DevicePlatform::Unspecified),
            "https://developerservices2.apple.com/services/QH65B2/listTeams.action?clientId=XABBG36SBA");
  EXPECT_EQ(dev::operation_url("addAppId", dev::DevicePlatform::TvOs),
            "https://developerservices2.apple.com/services/QH65B2/tvos/addAppId.action?clientId=XABBG36SBA");
  EXPECT_EQ(dev::operation_url("addAppId", dev::DevicePlatform::WatchOs),
            "https://developerservices2.apple.com/services/QH65B2/watchos/addAppId.action?clientId=XABBG36SBA");
}
