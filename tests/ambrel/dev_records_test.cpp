/*
 * Checks how property-list values become typed records, and the lookups made on those records
 * afterwards. Inputs are built in memory and passed to read_record or read_records, which return a
 * complete result or throw a ParseError; there is no partial one. Because error texts are compared
 * word for word, rewording a message in the reader has to be matched here. The last two tests work
 * on finished records: the iOS certificate filter and the search for a team by id.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <string>

#include "ambrel/dev/app_groups.hpp"
#include "ambrel/dev/app_ids.hpp"
#include "ambrel/dev/certificates.hpp"
#include "ambrel/dev/devices.hpp"
#include "ambrel/dev/teams.hpp"
#include "platform/plist/value.hpp"

namespace dev = ambrel::dev;
namespace plist = platform::plist;
using plist::Array;
using plist::Bytes;
using plist::Dictionary;
using plist::Value;

namespace {

// Catches ParseError alone, so an exception of another type escapes and fails the test. The text
// for a successful read matches none of the expected messages, so a read that should have failed
// shows up as a mismatch.
std::string failure_of(const std::function<void()>& read) {
  try {
    read();
  } catch (const plist::ParseError& e) {
    return e.what();
  }
  return "(read succeeded)";
}

// 2024-03-01T12:00:00Z in seconds since 2001-01-01T00:00:00Z, worked out by hand:
// 8460 days from 2001-01-01 to 2024-03-01, times 86400, plus 12 hours.
constexpr double march_first_noon = 8460.0 * 86400 + 12 * 3600;

// A profile that reads without error. Tests take a copy and change or remove single keys, so that
// each failure has one known cause. The optional fields are left out, which lets other tests check
// that they read as absent.
Dictionary full_profile() {
  return Dictionary{
      {"encodedProfile", Bytes{0x30, 0x80}},
      {"filename", "team.mobileprovision"},
      {"provisioningProfileId", "PP1"},
      {"name", "iOS Team Provisioning Profile: *"},
      {"status", "Active"},
      {"type", "iOS Development"},
      {"distributionMethod", "limited"},
      {"UUID", "7D7A1E0C-0000-4000-8000-000000000001"},
      {"dateExpire", plist::Date{march_first_noon}},
      {"appIdId", "APPID1"},
      {"isTemplateProfile", false},
  };
}

// Takes the dictionary by value, so the erasing touches this copy alone.
Dictionary without(Dictionary dict, std::initializer_list<std::string_view> keys) {
  for (auto key : keys) dict.erase(key);
  return dict;
}

}  // namespace

TEST(DeveloperRecords, TeamListKeepsAbsentFieldsAbsentAndFailsWhole) {
  const Value teams = Array{Dictionary{{"teamId", "TEAM1"}},
                            Dictionary{{"name", "Ann"}, {"teamId", "TEAM2"}, {"type", "Individual"}, {"status", "active"}}};
  const auto read = dev::read_records<dev::DeveloperTeam>(teams);
  ASSERT_EQ(read.size(), 2u);
  // Just teamId was given; the other three fields must be nullopt, not empty strings, so that
  // callers can tell "not sent" from "sent empty".
  EXPECT_EQ(read[0], (dev::DeveloperTeam{std::nullopt, "TEAM1", std::nullopt, std::nullopt}));
  EXPECT_EQ(read[1], (dev::DeveloperTeam{"Ann", "TEAM2", "Individual", "active"}));

  EXPECT_TRUE(dev::read_records<dev::DeveloperTeam>(Value(Array{})).empty());
  // One element without the required key fails the list, wherever it stands.
  const Value broken = Array{Dictionary{{"teamId", "TEAM1"}}, Dictionary{{"name", "no id"}}};
  // The valid first element does not save the list: the exception leaves no partial result, and
  // the message names the key but not the element's position.
  EXPECT_EQ(failure_of([&] { dev::read_records<dev::DeveloperTeam>(broken); }), "missing field `teamId`");
  EXPECT_EQ(failure_of([&] { dev::read_records<dev::DeveloperTeam>(Value(Dictionary{})); }),
            "invalid type: map, expected a sequence");
}

TEST(DeveloperRecords, UndeclaredKeysAreSkippedUnreadAndKeysMatchCaseSensitively) {
  // Nested containers (and values no field could take) under undeclared keys are not looked at.
  const Value device = Dictionary{
      {"devicePlatform", Array{plist::Uid{3}, Dictionary{{"deep", Array{1.5}}}}},
      {"deviceNumber", "00008030-001229C01146802E"},
      {"model", Dictionary{{"deviceNumber", 5}}},
      {"DeviceId", "skipped: the key is deviceId"},
  };
  // The nested deviceNumber under model is an integer and would fail as a string if the reader
  // looked inside. That the read succeeds shows it was skipped.
  const auto read = dev::read_record<dev::DeveloperDevice>(device);
  EXPECT_EQ(read.device_number, "00008030-001229C01146802E");
  EXPECT_FALSE(read.device_id);

  // A required key in the wrong letter case counts as missing, whereas an optional one, like
  // DeviceId above, is silently left absent.
  EXPECT_EQ(failure_of([] { dev::read_record<dev::DeveloperDevice>(Value(Dictionary{{"devicenumber", "x"}})); }),
            "missing field `deviceNumber`");
}

TEST(DeveloperRecords, CertificatesWithEveryFieldAbsent) {
  // No certificate field is required, so even an empty dictionary makes a valid record.
  const Value certificates = Array{Dictionary{}, Dictionary{{"certificateType", Dictionary{{"unknown", 1}}}}};
  const auto read = dev::read_records<dev::DevelopmentCertificate>(certificates);
  ASSERT_EQ(read.size(), 2u);
  EXPECT_EQ(read[0], dev::DevelopmentCertificate{});
  // A nested record that is present but has no known keys is still present: it reads as a default
  // CertificateType, not as nullopt.
  ASSERT_TRUE(read[1].certificate_type);
  EXPECT_EQ(*read[1].certificate_type, dev::CertificateType{});
}

TEST(DeveloperRecords, ValueRulesAcceptTheOtherForms) {
  const Value certificate = Dictionary{
      // An RFC 3339 text with an offset is read as that instant in UTC.
      {"expirationDate", "2024-03-01T14:30:00.5+02:30"},
      // A date where text is expected reads as its RFC 3339 text.
      {"name", plist::Date{march_first_noon}},
      // UTF-8 data where text is expected reads as the text.
      {"serialNumber", Bytes{'5', 'A', 0xC3, 0xA9}},
      {"statusCode", -4},
      {"certificateType", Dictionary{{"platform", "IOS"}, {"maxActiveCerts", 2}}},
  };
  const auto read = dev::read_record<dev::DevelopmentCertificate>(certificate);
  ASSERT_TRUE(read.expiration_date);
  // 14:30:00.5 at offset +02:30 is 12:00:00.5 in UTC, so the result is the noon constant plus half
  // a second; the fraction is kept.
  EXPECT_DOUBLE_EQ(read.expiration_date->seconds, march_first_noon + 0.5);
  // Whole seconds are written without a fraction and with Z for UTC.
  EXPECT_EQ(read.name, "2024-03-01T12:00:00Z");
  EXPECT_EQ(read.serial_number, "5A\xC3\xA9");
  EXPECT_EQ(read.status_code, -4);
  EXPECT_EQ(read.certificate_type->max_active_certs, 2);

  // The two quantities differ in type: maxQuantity is unsigned, while availableQuantity may go
  // below zero once a team is over its limit.
  Dictionary list{{"appIds", Array{}}, {"maxQuantity", std::uint64_t{10}}, {"availableQuantity", -2}, {"resultCode", 0}};
  const auto ids = dev::read_record<dev::AppIdList>(list);
  EXPECT_EQ(ids.max_quantity, 10u);
  EXPECT_EQ(ids.available_quantity, -2);

  // The profile's platform is read only under the service's own spelling.
  auto profile = full_profile();
  profile.set("proProPlatorm", "ios");
  EXPECT_EQ(dev::read_record<dev::TeamProvisioningProfile>(Value(profile)).pro_pro_platform, "ios");
  // The first key is removed before the other spelling is set, so the second read can't pick up
  // the value from the earlier check.
  profile.erase("proProPlatorm");
  profile.set("proProPlatform", "ios");
  const auto read_profile = dev::read_record<dev::TeamProvisioningProfile>(Value(profile));
  EXPECT_FALSE(read_profile.pro_pro_platform);
  EXPECT_FALSE(read_profile.managing_app);
  EXPECT_FALSE(read_profile.is_team_profile);
  EXPECT_FALSE(read_profile.is_free_provisioning_profile);
  EXPECT_EQ(read_profile.date_expire.seconds, march_first_noon);
}

// Each case makes one read fail and compares the whole message. "invalid type" means the wrong
// kind of value; "invalid value" means a kind that is accepted in principle but whose content
// doesn't fit, such as bytes that are not UTF-8, an integer out of range or a date text in another
// form.
TEST(DeveloperRecords, FailureMessages) {
  // Builds an app ID that is valid apart from whatever is passed as features, so that features
  // alone decides the outcome.
  const auto app_id = [](Value features) {
    return Value(Dictionary{{"appIdId", "A1"}, {"identifier", "org.tarnwick.halvex"}, {"name", "Halvex"},
                            {"features", std::move(features)}});
  };
  // read holds the failing call, run later inside failure_of; message is the exact text expected.
  struct Case {
    const char* what;
    std::function<void()> read;
    std::string message;
  };
  const Case cases[] = {
      {"integer for a string", [] { dev::read_record<dev::DeveloperTeam>(Value(Dictionary{{"teamId", 5}})); },
       "invalid type: integer `5`, expected a string"},
      {"boolean for a string", [] { dev::read_record<dev::AppGroup>(Value(Dictionary{{"identifier", true}})); },
       "invalid type: boolean `true`, expected a string"},
      {"data that is not UTF-8 for a string",
       [] { dev::read_record<dev::DeveloperDevice>(Value(Dictionary{{"deviceNumber", Bytes{0xFF, 0x41}}})); },
       "invalid value: byte array, expected a string"},
      {"real for a signed integer",
       [] { dev::read_record<dev::DevelopmentCertificate>(Value(Dictionary{{"statusCode", 1.5}})); },
       "invalid type: floating point `1.5`, expected i64"},
      {"integer above i64",
       [] {
         // The largest unsigned 64-bit number is above the signed maximum of 9223372036854775807.
         // It must be refused, not wrapped round to -1.
         dev::read_record<dev::DevelopmentCertificate>(
             Value(Dictionary{{"statusCode", std::numeric_limits<std::uint64_t>::max()}}));
       },
       "invalid value: integer `18446744073709551615`, expected i64"},
      {"negative maxQuantity",
       [] { dev::read_record<dev::AppIdList>(Dictionary{{"appIds", Array{}}, {"maxQuantity", -1}}); },
       "invalid value: integer `-1`, expected u64"},
      {"string for an unsigned integer",
       [] { dev::read_record<dev::AppIdList>(Dictionary{{"appIds", Array{}}, {"maxQuantity", "10"}}); },
       "invalid type: string \"10\", expected u64"},
      {"date text in another form",
       [] { dev::read_record<dev::DevelopmentCertificate>(Value(Dictionary{{"expirationDate", "2024-03-01"}})); },
       "invalid value: string \"2024-03-01\", expected a plist date string"},
      {"integer for a date",
       [] { dev::read_record<dev::DevelopmentCertificate>(Value(Dictionary{{"expirationDate", 0}})); },
       "invalid type: integer `0`, expected a plist date string"},
      {"string for data",
       [] { dev::read_record<dev::DevelopmentCertificate>(Value(Dictionary{{"certContent", "MIIB"}})); },
       "invalid type: string \"MIIB\", expected a byte array"},
      {"string for a boolean",
       [&] {
         auto profile = full_profile();
         // Text is not converted to a boolean, even when it spells one.
         profile.set("isTemplateProfile", "true");
         dev::read_record<dev::TeamProvisioningProfile>(Value(profile));
       },
       "invalid type: string \"true\", expected a boolean"},
      {"features not a dictionary", [&] { dev::read_record<dev::AppId>(app_id(Array{})); },
       "invalid type: sequence, expected a map"},
      {"one app ID that fails fails the list",
       [&] {
         // The first app ID is valid and the second has text for its features. The error from deep
         // inside reaches the caller unchanged, with no mention of the list or the index.
         dev::read_record<dev::AppIdList>(Dictionary{{"appIds", Array{app_id(Dictionary{}), app_id("x")}}});
       },
       "invalid type: string \"x\", expected a map"},
      {"appIds not a list", [] { dev::read_record<dev::AppIdList>(Dictionary{{"appIds", Dictionary{}}}); },
       "invalid type: map, expected a sequence"},
      {"nested record not a dictionary",
       [] { dev::read_record<dev::DevelopmentCertificate>(Value(Dictionary{{"certificateType", "IOS"}})); },
       "invalid type: string \"IOS\", expected a dictionary for CertificateType"},
      {"record not a dictionary", [] { dev::read_records<dev::DeveloperTeam>(Value(Array{Value(7)})); },
       "invalid type: integer `7`, expected a dictionary for DeveloperTeam"},
      // Entries are read before missing keys are looked for.
      {"failing entry before a missing key",
       [] { dev::read_record<dev::AppGroup>(Value(Dictionary{{"name", 1}})); },
       "invalid type: integer `1`, expected a string"},
      // Only the first missing key, in declaration order, is reported.
      {"several missing keys",
       [] { dev::read_record<dev::TeamProvisioningProfile>(Value(Dictionary{{"name", "n"}})); },
       "missing field `encodedProfile`"},
      {"filename missing after encodedProfile",
       [] {
         // Three keys are removed, but filename is declared ahead of the other two and so is the
         // one reported.
         dev::read_record<dev::TeamProvisioningProfile>(
             Value(without(full_profile(), {"filename", "UUID", "appIdId"})));
       },
       "missing field `filename`"},
      {"UUID missing", [] { dev::read_record<dev::TeamProvisioningProfile>(Value(without(full_profile(), {"UUID"}))); },
       "missing field `UUID`"},
      {"CertRequest without its id", [] { dev::read_record<dev::CertRequest>(Value(Dictionary{{"certRequestID", "1"}})); },
       "missing field `certRequestId`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(failure_of(c.read), c.message);
  }
}

// Runs the same table twice: first each certificate alone through is_ios_certificate, then all of
// them as one list through filter_ios_certificates. The two must agree, since the filter's
// expected result is built from the kept flags.
TEST(DeveloperRecords, IosCertificateFilter) {
  // has_type separates a certificate with no type from one whose type has no platform;
  // type_platform is ignored when has_type is false.
  const auto with_platform = [](std::optional<std::string> platform, std::optional<std::string> type_platform,
                                bool has_type) {
    dev::DevelopmentCertificate c;
    c.certificate_platform = std::move(platform);
    if (has_type) {
      c.certificate_type.emplace();
      c.certificate_type->platform = std::move(type_platform);
    }
    return c;
  };
  struct Case {
    const char* what;
    dev::DevelopmentCertificate certificate;
    bool kept;
  };
  // The rule these cases pin down: take the certificate's own platform, else its type's, and keep
  // the certificate if that is "ios" in any ASCII letter case or if neither is given. Nothing is
  // trimmed, so a trailing space is enough to drop it.
  const Case cases[] = {
      {"ios", with_platform("ios", std::nullopt, false), true},
      {"IOS", with_platform("IOS", std::nullopt, false), true},
      {"iOS", with_platform("iOS", std::nullopt, false), true},
      {"mac", with_platform("mac", std::nullopt, false), false},
      {"ios with a space", with_platform("ios ", std::nullopt, false), false},
      {"dotted capital I is not i", with_platform("\xC4\xB0OS", std::nullopt, false), false},
      // The certificate's own platform wins over its type's.
      {"ios over a MAC type", with_platform("ios", "MAC", true), true},
      {"mac over an IOS type", with_platform("mac", "IOS", true), false},
      {"neither", with_platform(std::nullopt, std::nullopt, false), true},
      {"type without platform", with_platform(std::nullopt, std::nullopt, true), true},
      {"type MAC", with_platform(std::nullopt, "MAC", true), false},
      {"type Ios", with_platform(std::nullopt, "Ios", true), true},
  };
  std::vector<dev::DevelopmentCertificate> all;
  std::vector<std::string> expected;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(dev::is_ios_certificate(c.certificate), c.kept);
    all.push_back(c.certificate);
    // The case label is stored as the certificate's name, so the survivors can be identified after
    // filtering.
    all.back().name = c.what;
    if (c.kept) expected.push_back(c.what);
  }
  // Filtering keeps the order of the list.
  dev::filter_ios_certificates(all);
  std::vector<std::string> kept;
  for (const auto& c : all) kept.push_back(*c.name);
  // Comparing whole vectors checks membership and order in one go.
  EXPECT_EQ(kept, expected);
}

// The search is an exact, case-sensitive match on team_id that returns the first hit, or no value
// when there is none.
TEST(DeveloperRecords, FindTeamById) {
  const auto team = [](std::string id, std::string name) {
    dev::DeveloperTeam t;
    t.team_id = std::move(id);
    t.name = std::move(name);
    return t;
  };
  // Two teams share an id on purpose; the differing names show which one was returned.
  const std::vector<dev::DeveloperTeam> teams = {team("ABCDE12345", "first"), team("FGHIJ67890", "other"),
                                                 team("ABCDE12345", "second of that id")};
  const auto first = dev::find_team_by_id(teams, "ABCDE12345");
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->name, "first");
  EXPECT_EQ(dev::find_team_by_id(teams, "FGHIJ67890")->name, "other");
  // Lower case does not match, so ids must be passed just as the service spells them.
  EXPECT_FALSE(dev::find_team_by_id(teams, "abcde12345").has_value());
  EXPECT_FALSE(dev::find_team_by_id(teams, "").has_value());
  // An empty list gives no value, not an error, so callers need not check for it first.
  EXPECT_FALSE(dev::find_team_by_id({}, "ABCDE12345").has_value());
}
