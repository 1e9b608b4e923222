// Certificate mode's steps on .p12 files and provisioning profiles made at test time:
// what each accepts, and the exact text of each refusal.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "corvane/settings/settings.hpp"
#include "corvane/signing/certificate_mode.hpp"
#include "platform/crypto/pkcs12.hpp"
#include "platform/fs/fs.hpp"
#include "platform/plist/value.hpp"
#include "tests/fakes/profile_maker.hpp"
#include "tests/fakes/test_pki.hpp"
#include "tests/support/development_pki.hpp"
#include "tests/support/development_profile.hpp"
#include "tests/support/failure.hpp"
#include "tests/support/files.hpp"
#include "tests/support/pkcs12_check.hpp"

using namespace corvane::signing;
using corvane::testing::chain_of_failure;
using corvane::testing::make_p12;
using corvane::testing::P12Protection;
using corvane::testing::read_text;
using corvane::testing::write_bytes;
using platform::plist::Array;
using platform::plist::Dictionary;
using platform::plist::Value;
namespace crypto = platform::crypto;

namespace {

// Hands out a reference, not a copy: the certificate cases store addresses such as
// &pki().developer.certificate and read them later in their loops, so the object behind them has
// to stay put.
const corvane::testing::DevelopmentPki& pki() { return corvane::testing::development_pki(); }

const std::string& TEAM = corvane::testing::kDevelopmentTeam;
const std::string& kPhoneUdid = corvane::testing::kDevelopmentPhoneUdid;

// Takes whole Unix seconds only; the fractional-date case of the expiry test builds its plist date
// by hand for that reason.
platform::plist::Date unix_date(std::int64_t unix_seconds) { return corvane::testing::plist_date_of_unix(unix_seconds); }

std::int64_t now() { return static_cast<std::int64_t>(corvane::settings::unix_time_now()); }

// The shared development profile for Ada's device, valid for a day from `at`, with the
// app ID's name and the team and keychain entitlements a real one carries.
Dictionary profile_dict(std::int64_t at = now()) {
  Dictionary profile = corvane::testing::development_profile(at + 86'400);
  profile.set("AppIDName", "Halvex");
  // A reference into the profile, so the two sets below change it in place. The lookup is
  // dereferenced unchecked and relies on the shared profile already having an Entitlements
  // dictionary.
  Dictionary& entitlements = *profile.find("Entitlements")->as_dict();
  entitlements.set("com.apple.developer.team-identifier", TEAM);
  entitlements.set("keychain-access-groups", Array{TEAM + ".*"});
  return profile;
}

// Signing comes last: a case has to make its edits to the dictionary before this call, since the
// result is the finished file content.
platform::Bytes profile_bytes(const Dictionary& profile) { return corvane::testing::signed_development_profile(profile); }

// The UDID is what a profile's device list is matched against, and the refusals quote both fields,
// as in "doesn't include Ada (<UDID>)".
corvane::device::Device ada() { return corvane::device::Device{kPhoneUdid, "Ada", "17.5.1", 26, nullptr}; }

// Lets a case edit the entitlements of the profile it was handed. The profile must still have an
// Entitlements dictionary, because the lookup isn't checked.
Dictionary& entitlements_of(Dictionary& profile) { return *profile.find("Entitlements")->as_dict(); }

// A folder for one test's input files. The case loops put each archive or profile under the same
// name, so a path has to be used before the next put with that name, and only while this object
// lives.
struct Files {
  platform::fs::TempDir dir{"cert-mode"};
  std::filesystem::path put(const std::string& name, const platform::Bytes& bytes) {
    write_bytes(dir.path() / name, bytes);
    return dir.path() / name;
  }
};

// Builds a checked profile directly, without a file or a signature, for the steps that come after
// reading. Only the pattern and the team are filled in; a test that needs entitlements adds them
// itself.
CheckedProfile checked(const std::string& pattern) {
  CheckedProfile p;
  p.app_id_pattern = pattern;
  p.decoded.team_identifier = TEAM;
  return p;
}

}  // namespace

// ---- .p12 -------------------------------------------------------------------------------

TEST(ImportP12, OpensCurrentAndLegacyArchivesAndNamesEachRefusal) {
  Files files;
  const auto& dev = pki().developer;
  // The expected error is only a beginning, because a refusal may go on with a cause whose wording
  // isn't pinned here.
  struct Case {
    const char* what;
    platform::Bytes archive;
    std::string password;
    std::string error_start;  // empty: opens
  };
  const Case cases[] = {
      {"AES", make_p12(&dev.key, dev.certificate, {pki().ca.certificate}, "pw"), "pw", ""},
      {"legacy RC2 and 3DES", make_p12(&dev.key, dev.certificate, {}, "pw", P12Protection::Legacy), "pw", ""},
      {"no password", make_p12(&dev.key, dev.certificate, {}, ""), "", ""},
      {"wrong password", make_p12(&dev.key, dev.certificate, {}, "pw"), "nope",
       "couldn't open the .p12 (wrong password?): couldn't open the PKCS#12 archive: "},
      {"legacy, wrong password", make_p12(&dev.key, dev.certificate, {}, "pw", P12Protection::Legacy), "nope",
       "couldn't open the .p12 (wrong password?): "},
      {"certificates only", make_p12(nullptr, dev.certificate, {pki().ca.certificate}, "pw"), "pw",
       "the .p12 has no private key with a certificate"},
      {"not a .p12", platform::Bytes{'n', 'o'}, "pw", "couldn't open the .p12 (wrong password?): not a PKCS#12 archive"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto path = files.put("id.p12", c.archive);
    if (c.error_start.empty()) {
      const P12Identity identity = import_p12(path, c.password);
      EXPECT_EQ(identity.certificate, dev.certificate.der());
      // The key is compared in PKCS#8 DER form, copied out of its view into plain bytes, so the
      // same expectation serves the AES, legacy and passwordless archives.
      EXPECT_EQ(platform::Bytes(identity.private_key.view().begin(), identity.private_key.view().end()),
                dev.key.to_pkcs8_der());
    } else {
      const std::string error = chain_of_failure([&] { import_p12(path, c.password); });
      EXPECT_TRUE(error.starts_with(c.error_start)) << error;
      // For these refusals the expected beginning isn't enough: more text has to follow it, so a
      // message that ends at "couldn't open the PKCS#12 archive: " fails. The certificates-only
      // refusal starts differently and is exempt.
      if (c.error_start.starts_with("couldn't open")) {
        EXPECT_GT(error.size(), c.error_start.size()) << "no cause";
      }
    }
  }
  // An absent file is reported as a reading error with its path, and must not be mistaken for a
  // wrong password.
  const std::string missing = chain_of_failure([&] { import_p12(files.dir.path() / "gone.p12", "pw"); });
  EXPECT_TRUE(missing.starts_with("reading " + (files.dir.path() / "gone.p12").string() + ": ")) << missing;
}

// ---- the profile ------------------------------------------------------------------------

TEST(ProvisioningProfile, PassesItsChecksOrSaysWhichFailed) {
  // One moment serves the whole test: it dates the profiles and is passed to the check as the
  // current time. The expected expiry is therefore exact, t + 86,400, however long the cases take
  // to run.
  const std::int64_t t = now();
  struct Case {
    const char* what;
    // Applied to a freshly made profile before it is signed, so no case sees another's edits.
    std::function<void(Dictionary&)> change;
    std::string error;  // empty: accepted
    // Compared only when the profile is accepted. None there means accepted with no known expiry:
    // a missing ExpirationDate, or one that is a string, doesn't refuse the profile.
    std::optional<std::uint64_t> expires_at = std::nullopt;
    std::string pattern = "org.tarnwick.*";
  };
  // The expiry limit is inclusive: a profile dated exactly t, the time of the check, has already
  // expired. Device identifiers match regardless of letter case, as the upper-case UDID shows.
  const Case cases[] = {
      {"as made", [](Dictionary&) {}, "", static_cast<std::uint64_t>(t + 86'400)},
      {"another certificate",
       [](Dictionary& p) { p.set("DeveloperCertificates", Array{pki().distributor.certificate.der()}); },
       "Halvex Dev doesn't include the certificate in the .p12"},
      {"no certificates", [](Dictionary& p) { p.erase("DeveloperCertificates"); },
       "Halvex Dev doesn't include the certificate in the .p12"},
      {"no Name", [](Dictionary& p) {
         // The certificate list is emptied as well, to bring on a refusal whose text can show the
         // fallback: without a Name it says "the profile" where the others say "Halvex Dev".
         p.erase("Name");
         p.set("DeveloperCertificates", Array{});
       },
       "the profile doesn't include the certificate in the .p12"},
      {"expires this second", [t](Dictionary& p) { p.set("ExpirationDate", unix_date(t)); }, "Halvex Dev has expired"},
      {"no ExpirationDate", [](Dictionary& p) { p.erase("ExpirationDate"); }, "", std::nullopt},
      {"ExpirationDate not a date", [](Dictionary& p) { p.set("ExpirationDate", "tomorrow"); }, "", std::nullopt},
      {"upper-case kPhoneUdid", [](Dictionary& p) { p.set("ProvisionedDevices", Array{"00008030-001A2B3C4D5E802E"}); }, "",
       static_cast<std::uint64_t>(t + 86'400)},
      {"another device", [](Dictionary& p) { p.set("ProvisionedDevices", Array{"00008030-0000000000000001"}); },
       "Halvex Dev doesn't include Ada (" + kPhoneUdid + ")"},
      {"no device list", [](Dictionary& p) { p.erase("ProvisionedDevices"); }, "Halvex Dev doesn't include Ada (" + kPhoneUdid + ")"},
      {"all devices",
       [](Dictionary& p) {
         // Removing the device list alone is refused in the case above; the ProvisionsAllDevices
         // flag is what makes the same profile acceptable for Ada.
         p.erase("ProvisionedDevices");
         p.set("ProvisionsAllDevices", true);
       },
       "", static_cast<std::uint64_t>(t + 86'400)},
      {"no application-identifier", [](Dictionary& p) { entitlements_of(p).erase("application-identifier"); },
       "the profile has no application-identifier"},
      {"identifier of another team",
       [](Dictionary& p) { entitlements_of(p).set("application-identifier", "OTHER12345.org.tarnwick.halvex"); }, "",
       static_cast<std::uint64_t>(t + 86'400), "OTHER12345.org.tarnwick.halvex"},
  };
  Files files;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Dictionary profile = profile_dict(t);
    c.change(profile);
    const auto bytes = profile_bytes(profile);
    const auto path = files.put("p.mobileprovision", bytes);
    if (c.error.empty()) {
      const CheckedProfile checked = read_provisioning_profile(path, pki().developer.certificate.der(), ada(), t);
      EXPECT_EQ(checked.expires_at, c.expires_at);
      EXPECT_EQ(checked.bytes, bytes);
      // The usual pattern comes back without a team prefix, as org.tarnwick.*, but an identifier
      // under another team keeps its own: OTHER12345.org.tarnwick.halvex is returned whole.
      EXPECT_EQ(checked.app_id_pattern, c.pattern);
      EXPECT_EQ(checked.decoded.team_identifier, TEAM);
    } else {
      EXPECT_EQ(chain_of_failure([&] { read_provisioning_profile(path, pki().developer.certificate.der(), ada(), t); }),
                c.error);
    }
  }
  const auto junk = files.put("junk.mobileprovision", platform::Bytes{'j', 'u', 'n', 'k'});
  EXPECT_TRUE(chain_of_failure([&] { read_provisioning_profile(junk, pki().developer.certificate.der(), ada()); })
                  .starts_with("not a provisioning profile: "));
}

TEST(DevelopmentCertificate, NeedsApplesDevelopmentMarkAndGetTaskAllow) {
  struct Case {
    const char* what;
    const crypto::Certificate* certificate;
    // None leaves the entitlement out of the profile altogether, which is a different input from a
    // value of false.
    std::optional<Value> get_task_allow;
    std::string error;
  };
  const std::string label = "the provisioning profile";
  // Shared by three cases, because false, absent and the integer 1 get the same refusal: only a
  // boolean true counts.
  const std::string no_gta =
      "the provisioning profile doesn't allow get-task-allow: Halvex needs a development provisioning profile";
  // The distribution case has get-task-allow set to true, so the certificate alone must cause its
  // refusal.
  const Case cases[] = {
      {"development", &pki().developer.certificate, Value(true), ""},
      {"distribution, development profile", &pki().distributor.certificate, Value(true),
       "only development certificates work (Apple Development or iPhone Developer): O=Corvane Test,CN=iPhone "
       "Distribution: Ada (ABCDE12345) is a distribution or Developer ID certificate"},
      {"get-task-allow false", &pki().developer.certificate, Value(false), no_gta},
      {"get-task-allow missing", &pki().developer.certificate, std::nullopt, no_gta},
      {"get-task-allow not a boolean", &pki().developer.certificate, Value(std::int64_t{1}), no_gta},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    sealwright::DecodedProfile profile;
    if (c.get_task_allow) profile.entitlements.set("get-task-allow", *c.get_task_allow);
    EXPECT_EQ(chain_of_failure([&] { check_development_certificate(c.certificate->der(), profile, label); }), c.error);
  }
  // The empty profile lacks get-task-allow too, so getting the reading error shows that the
  // certificate is parsed before the entitlement is judged.
  const std::string unreadable =
      chain_of_failure([&] { check_development_certificate(platform::Bytes{1, 2, 3}, {}, label); });
  EXPECT_TRUE(unreadable.starts_with("reading the certificate: ")) << unreadable;
}

// Runs the two steps in their working order: the bundle id is chosen from the profile's pattern,
// then the extension's id is derived from that choice and must be covered by the same pattern.
TEST(BundleIdChoice, FollowsTheProfilesAppIdAndItsExtension) {
  struct Case {
    std::string pattern;
    bool has_extension;
    std::string expected;  // the bundle id, or the error
    // Stays none both when the app has no extension and when a step refuses.
    std::optional<std::string> extension = std::nullopt;
  };
  // The extension's id follows the chosen bundle id, not Halvex's usual one: com.other.app gives
  // com.other.app.RozeDuvurur, which an exact App ID of com.other.app can't cover.
  const std::string ext_error_other =
      "Halvex's RozeDuvurur extension (com.other.app.RozeDuvurur) isn't covered by the profile (com.other.app): "
      "pick a wildcard profile";
  // A wildcard that covers org.tarnwick.halvex keeps that id, and an exact App ID is taken as it
  // stands. A wildcard that doesn't cover it is refused; org.tarnwick.halvex.* is one of these,
  // since it needs a further part after the last dot.
  const Case cases[] = {
      {"*", false, "org.tarnwick.halvex"},
      {"org.*", true, "org.tarnwick.halvex", "org.tarnwick.halvex.RozeDuvurur"},
      {"org.tarnwick.*", true, "org.tarnwick.halvex", "org.tarnwick.halvex.RozeDuvurur"},
      {"org.tarnwick.halvex", false, "org.tarnwick.halvex"},
      {"org.tarnwick.halvex", true,
       "Halvex's RozeDuvurur extension (org.tarnwick.halvex.RozeDuvurur) isn't covered by the profile "
       "(org.tarnwick.halvex): pick a wildcard profile"},
      {"com.other.app", false, "com.other.app"},
      {"com.other.app", true, ext_error_other},
      {"com.other.*", false, "the profile's App ID (com.other.*) can't be used for Halvex"},
      {"org.tarnwick.halvex.*", false, "the profile's App ID (org.tarnwick.halvex.*) can't be used for Halvex"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern + (c.has_extension ? " with the extension" : ""));
    platform::fs::TempDir app("cert-mode");
    // An empty directory at the extension's place is enough for the app to count as having the
    // extension.
    if (c.has_extension) std::filesystem::create_directories(extension_dir(app.path()));
    std::string id, extension_error;
    std::optional<std::string> extension;
    const std::string error = chain_of_failure([&] {
      const CheckedProfile profile = checked(c.pattern);
      id = choose_bundle_id(profile);
      extension = extension_bundle_id(app.path(), profile, id);
    });
    // The error has to be looked at first: when the extension step throws, the id has already been
    // assigned, as with org.tarnwick.halvex and the extension.
    EXPECT_EQ(error.empty() ? id : error, c.expected);
    EXPECT_EQ(extension, c.extension);
  }
  EXPECT_TRUE(profile_covers(checked("*"), "anything.at.all"));
  // An empty pattern is no wildcard: it covers the empty id and not Halvex's.
  EXPECT_FALSE(profile_covers(checked(""), "org.tarnwick.halvex"));
  EXPECT_TRUE(profile_covers(checked(""), ""));
}

TEST(BundleIdentifier, IsRewrittenInPlaceAsABinaryPropertyList) {
  platform::fs::TempDir dir("cert-mode");
  struct Case {
    const char* what;
    Dictionary before;
    // Order matters here: an existing identifier keeps its position, and a new one goes to the
    // end.
    std::vector<std::string> keys_after;
  };
  const Case cases[] = {
      {"replaced in place", Dictionary{{"A", "1"}, {"CFBundleIdentifier", "org.tarnwick.halvex"}, {"B", "2"}},
       {"A", "CFBundleIdentifier", "B"}},
      {"added last", Dictionary{{"A", "1"}, {"B", "2"}}, {"A", "B", "CFBundleIdentifier"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The input is written as XML, so the binary header expected below can only come from the
    // rewrite.
    corvane::testing::write_text(dir.path() / "Info.plist", platform::plist::to_xml(Value(c.before)));
    set_bundle_identifier(dir.path(), "com.other.app");
    const std::string written = read_text(dir.path() / "Info.plist");
    EXPECT_TRUE(written.starts_with("bplist00"));
    const Dictionary after = platform::plist::parse_dictionary(platform::as_bytes(written));
    std::vector<std::string> keys;
    for (const auto& [key, value] : after) keys.push_back(key);
    EXPECT_EQ(keys, c.keys_after);
    EXPECT_EQ(*after.get_string("CFBundleIdentifier"), "com.other.app");
    EXPECT_EQ(*after.get_string("A"), "1");
  }
  const auto missing = dir.path() / "none";
  EXPECT_TRUE(chain_of_failure([&] { set_bundle_identifier(missing, "x"); })
                  .starts_with("reading " + (missing / "Info.plist").string() + ": "));
}

TEST(SigningIdentity, OrdersTheChainFromTheProfileAndNamesWhatCannotBeRead) {
  const auto& dev = pki().developer;
  const platform::Bytes key = dev.key.to_pkcs8_der();
  // The profile's own signer is put ahead of the CA. It didn't issue the developer certificate, so
  // the chain must come back with one entry, the CA, although two were offered.
  const std::vector<platform::Bytes> profile_certs{pki().profile_signer.certificate.der(), pki().ca.certificate.der()};
  const sealwright::CodeSigner signer = make_signing_identity(key, dev.certificate.der(), profile_certs);
  EXPECT_EQ(signer.certificate(), dev.certificate);
  ASSERT_EQ(signer.chain().size(), 1u);
  EXPECT_EQ(signer.chain()[0], pki().ca.certificate);

  EXPECT_TRUE(chain_of_failure([&] { make_signing_identity(key, platform::Bytes{1}, profile_certs); })
                  .starts_with("failed to decode signer certificate: "));
  // The readable CA comes first, so one bad entry is enough to refuse the list, with a message
  // distinct from that for a bad signer certificate.
  const std::vector<platform::Bytes> broken{pki().ca.certificate.der(), platform::Bytes{0x30, 0x00}};
  EXPECT_TRUE(chain_of_failure([&] { make_signing_identity(key, dev.certificate.der(), broken); })
                  .starts_with("failed to decode chain certificate: "));
  // Without the issuer the engine cannot build the chain.
  EXPECT_FALSE(chain_of_failure([&] { make_signing_identity(key, dev.certificate.der(), {}); }).empty());
}

TEST(SigningIdentity, EntitlementsNameTheTeamAndTheIdentifierInPlace) {
  CheckedProfile profile = checked("org.tarnwick.*");
  profile.decoded.entitlements = Dictionary{{"get-task-allow", true},
                                            {"application-identifier", TEAM + ".org.tarnwick.*"},
                                            {"keychain-access-groups", Array{TEAM + ".*"}}};
  // The wildcard identifier is replaced by the team, a dot and the concrete bundle id, while the
  // keys keep their order. The result is a separate dictionary, so one profile can serve both the
  // app and its extension.
  const Dictionary e = entitlements_for(profile, "org.tarnwick.halvex.RozeDuvurur");
  std::vector<std::string> keys;
  for (const auto& [key, value] : e) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"get-task-allow", "application-identifier", "keychain-access-groups"}));
  EXPECT_EQ(*e.get_string("application-identifier"), TEAM + ".org.tarnwick.halvex.RozeDuvurur");
  // The profile itself is left alone.
  EXPECT_EQ(*profile.decoded.entitlements.get_string("application-identifier"), TEAM + ".org.tarnwick.*");
}

// ---- expiry helpers ---------------------------------------------------------------------

TEST(ProfileExpiration, IsTheDateOfAProfileAndNoneForAnythingElse) {
  Files files;
  Dictionary dated = profile_dict();
  dated.set("ExpirationDate", unix_date(1'900'000'000));
  Dictionary fractional = profile_dict();
  // Property list dates count seconds from the start of 2001, which is 978,307,200 in Unix time.
  // This one is Unix 1,900,000,000.75 and must come out as 1,900,000,000, the fraction dropped
  // rather than rounded up.
  fractional.set("ExpirationDate", platform::plist::Date{1'900'000'000.0 - 978'307'200 + 0.75});
  Dictionary undated = profile_dict();
  undated.erase("ExpirationDate");
  Dictionary before_1970 = profile_dict();
  // Five seconds before 1970 can't be held in the unsigned result, so it has to give none instead
  // of wrapping to a huge date.
  before_1970.set("ExpirationDate", unix_date(-5));
  EXPECT_EQ(profile_expiration(files.put("a", profile_bytes(dated))), 1'900'000'000u);
  EXPECT_EQ(profile_expiration(files.put("b", profile_bytes(fractional))), 1'900'000'000u);
  EXPECT_EQ(profile_expiration(files.put("c", profile_bytes(undated))), std::nullopt);
  EXPECT_EQ(profile_expiration(files.put("d", profile_bytes(before_1970))), std::nullopt);
  // Content that isn't a profile, and the missing file after it, give none without throwing,
  // unlike read_provisioning_profile, which refuses with an error.
  EXPECT_EQ(profile_expiration(files.put("e", platform::Bytes{'<', 'p'})), std::nullopt);
  EXPECT_EQ(profile_expiration(files.dir.path() / "missing"), std::nullopt);
}

TEST(PersonalTeam, ByNameOrElseByType) {
  struct Case {
    std::optional<std::string> name, type;
    bool personal;
  };
  // Either sign is enough: "(Personal Team)" in the name wins even over the type "company", and a
  // type of "free" in any letter case works without a name. Near misses don't count: "personal
  // team" in lower case without the brackets, or "freee".
  const Case cases[] = {
      {"Ada Lovelace (Personal Team)", "company", true},
      {"Ada Lovelace (Personal Team)", std::nullopt, true},
      {"Ada's personal team", std::nullopt, false},
      {"Tarnwick", "FREE", true},
      {std::nullopt, "Free", true},
      {"Tarnwick", "company", false},
      {"Tarnwick", "freee", false},
      {std::nullopt, std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name.value_or("(none)") + " / " + c.type.value_or("(none)"));
    EXPECT_EQ(is_personal_team(ambrel::dev::DeveloperTeam{c.name, "TEAM", c.type, std::nullopt}), c.personal);
  }
}
