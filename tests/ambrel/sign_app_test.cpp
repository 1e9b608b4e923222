// Signing an application for a team against the simulated developer services: app IDs
// and Apple's quota, the App Groups capability, the group, the profiles of the
// extensions, LiveContainer's keychain groups, and the progress reported on the way. The
// signed bundles are checked with the independent signature reader.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "ambrel/sideload/sign.hpp"
#include "ambrel/sideload/sideloader.hpp"
#include "ambrel/util/plist.hpp"
#include "sealwright/profile.hpp"
#include "tests/support/bundle_fixture.hpp"
#include "tests/support/files.hpp"
#include "tests/support/sideloader_fixture.hpp"
#include "tests/support/signature_reader.hpp"

namespace dev = ambrel::dev;
namespace sl = ambrel::sideload;
namespace plist = platform::plist;
namespace stdfs = std::filesystem;
using corvane::testing::make_signable_bundle;
using corvane::testing::SideloadRun;
using fakes::AvailableQuantity;
using platform::log::Level;
using sl::ExtensionSetting;
using Lines = std::vector<std::string>;

namespace {

// The quota warnings are logged under this target; the LiveContainer warning further down comes
// from "ambrel::sideload::sign".
constexpr std::string_view kApplicationLogTarget = "ambrel::sideload::application";
// The steps of a complete signing, in order. A run that fails reports a leading part of this list,
// so its length tells how far the run got. The vectors are compared for exact equality, so the
// reported numbers have to be these floats, not merely close ones.
const std::vector<float> kAllProgress{0.1f, 0.15f, 0.2f, 0.3f, 0.4f, 0.5f};

struct Nested {
  std::string folder;  // "Widget.appex", "Kit.framework"
  std::optional<std::string> identifier;
};

// The default application has one extension and one framework, so of its three bundles two need an
// app ID: the main bundle and Widget.
struct AppShape {
  std::string identifier = "com.example.app";
  std::vector<Nested> plugins{{"Widget.appex", "com.example.app.Widget"}};
  std::vector<Nested> frameworks{{"Kit.framework", "com.example.Kit"}};
};

// The entitlements a signed executable carries, its signature checked on the way.
plist::Dictionary executable_entitlements(const stdfs::path& bundle) {
  using sealwright::testing::read_bytes;
  // The executable has the name of its bundle folder without the extension: "Test.app" holds
  // "Test" and "Widget.appex" holds "Widget". Info.plist and CodeResources are passed along so
  // that the signature is checked against the files now on disk; a change to either after signing
  // would show here.
  const auto signature =
      sealwright::testing::check_signed_image(read_bytes((bundle / bundle.stem()).string()),
                                              read_bytes((bundle / "Info.plist").string()),
                                              read_bytes((bundle / "_CodeSignature/CodeResources").string()));
  return sealwright::testing::entitlements_of(signature);
}

// The "application-identifier" of the profile embedded in `bundle`, or "none".
std::string embedded_app_id(const stdfs::path& bundle) {
  // A missing profile and a profile without the entitlement give different texts, so a failed
  // comparison tells which of the two happened.
  const stdfs::path file = bundle / "embedded.mobileprovision";
  if (!stdfs::exists(file)) return "none";
  const auto decoded = sealwright::decode_provisioning_profile(sealwright::testing::read_bytes(file.string()));
  const std::string* id = decoded.entitlements.get_string("application-identifier");
  return id ? *id : "no application-identifier";
}

// A null pointer or a value that is not an array gives an empty list, so the result of find() can
// be passed in directly. An element that is not a string becomes "?" and so still counts and
// spoils a comparison, where skipping it would hide it.
Lines strings_of(const plist::Value* value) {
  Lines out;
  if (!value || !value->as_array()) return out;
  for (const auto& v : *value->as_array()) out.push_back(v.as_string() ? *v.as_string() : "?");
  return out;
}

// Each test creates a bundle with make_app, signs it with sign and then inspects two sides: the
// requests the simulated services recorded and the files on disk. The services live as long as the
// fixture, so cases within one test use different team IDs to keep their records apart.
class SignAppTest : public corvane::testing::SideloaderTestBase {
 protected:
  // A fresh copy of the application for one case; names are CFBundleName of each bundle.
  stdfs::path make_app(const std::string& case_name, const AppShape& shape = {}) {
    // Signing rewrites the bundle in place, so each case needs its own copy. Only the parent
    // folder varies; the bundle is named "Test.app" every time, which fixes the name of its
    // executable too.
    const stdfs::path app = work_.path() / case_name / "Test.app";
    make_signable_bundle(app, shape.identifier, "Example");
    for (const auto& p : shape.plugins) {
      // The name comes from the folder, so "Widget.appex" is registered under the name "Widget",
      // while the main bundle's name is "Example".
      make_signable_bundle(app / "PlugIns" / p.folder, p.identifier, stdfs::path(p.folder).stem().string());
    }
    for (const auto& f : shape.frameworks) {
      make_signable_bundle(app / "Frameworks" / f.folder, f.identifier, std::nullopt, true);
    }
    return app;
  }

  // Signs once and gathers progress, log and error in one result. A failure is returned as text
  // and not thrown, so that tables can hold successes and errors side by side; callers check
  // `error` before they look at the files.
  SideloadRun sign(const stdfs::path& app, const dev::DeveloperTeam& team, bool include_extensions = true,
                   bool increased_memory = false, bool with_progress = true) {
    SideloadRun out;
    platform::log::CaptureSink logs(Level::Info);
    sl::Sideloader sideloader = builder().include_extensions(ExtensionSetting::fixed(include_extensions)).build();
    try {
      // The recorder writes into out.progress. That is sound because run() completes the task
      // before `out` is returned. With progress turned off, sign_app gets a null callback and has
      // to cope with it.
      const sl::SignedApp signed_app =
          run(sideloader.sign_app(app, team, with_progress ? corvane::testing::recording_progress(out.progress) : nullptr,
                                  std::nullopt, std::nullopt, increased_memory));
      // The bundle that comes back is the folder passed in, not a copy elsewhere.
      EXPECT_EQ(signed_app.bundle, app);
    } catch (...) {
      // Report::current() reads the exception being handled, so it has to be called inside the
      // handler.
      out.error = ambrel::Report::current().chain();
    }
    out.logs = logs.records();
    // Checked after failed runs as well: even a signing that ends early must have sent well-formed
    // requests.
    EXPECT_TRUE(services_.protocol_errors().empty());
    return out;
  }
};

}  // namespace

TEST_F(SignAppTest, RegistersGroupsAndSignsEveryBundleReportingEachStep) {
  const auto team = new_team("TEAMFULL01");
  const stdfs::path app = make_app("full");
  const SideloadRun out = sign(app, team, true, /*increased_memory=*/true);
  ASSERT_FALSE(out.error) << *out.error;
  EXPECT_EQ(out.progress, kAllProgress);

  const std::string main = "com.example.app.TEAMFULL01", widget = main + ".Widget", group = "group." + main;
  // The order is part of the check. The certificate comes first, then the app IDs of all bundles,
  // then the one shared group; only after that does each bundle get its capability, its group and
  // its memory limit. The group can be assigned only once it and the app ID exist.
  EXPECT_EQ(services_.changes(team.team_id),
            (Lines{"submitDevelopmentCSR Corvane", "addAppId " + main + " Example", "addAppId " + widget + " Widget",
                   "addApplicationGroup " + group + " Example", "updateAppId " + main + " APG3427HIY=true",
                   "assignApplicationGroupToAppId " + main + " " + group, "increasedMemory " + main,
                   "updateAppId " + widget + " APG3427HIY=true",
                   "assignApplicationGroupToAppId " + widget + " " + group, "increasedMemory " + widget}));
  // The app IDs are listed once before any are added and once more afterwards, to find those just
  // registered. Profiles are fetched one per app ID; the framework has none and causes no
  // download.
  EXPECT_EQ(calls_for("listAppIds", team.team_id), 2u);
  EXPECT_EQ(calls_for("downloadTeamProvisioningProfile", team.team_id), 2u);

  // Info.plist files are binary with the team's identifiers; a framework keeps its own.
  for (const auto& [bundle, id] : std::vector<std::pair<stdfs::path, std::string>>{
           {app, main}, {app / "PlugIns/Widget.appex", widget}, {app / "Frameworks/Kit.framework", "com.example.Kit"}}) {
    SCOPED_TRACE(bundle.string());
    const auto bytes = sealwright::testing::read_bytes((bundle / "Info.plist").string());
    // A binary property list starts with these eight bytes; an XML one would fail here.
    EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 8), "bplist00");
    EXPECT_EQ(*plist::parse(bytes).as_dict()->get_string("CFBundleIdentifier"), id);
  }
  // Each bundle with an app ID is signed with its own profile; the framework has none.
  EXPECT_EQ(embedded_app_id(app), "TEAMFULL01." + main);
  EXPECT_EQ(embedded_app_id(app / "PlugIns/Widget.appex"), "TEAMFULL01." + widget);
  EXPECT_EQ(embedded_app_id(app / "Frameworks/Kit.framework"), "none");
  const plist::Dictionary entitlements = executable_entitlements(app);
  EXPECT_EQ(strings_of(entitlements.find("com.apple.security.application-groups")), Lines{group});
  EXPECT_EQ(entitlements.get_bool("com.apple.developer.kernel.increased-memory-limit"), true);
  // The wildcard under the team's prefix is what an ordinary application gets; the LiveContainer
  // test covers the exception.
  EXPECT_EQ(strings_of(entitlements.find("keychain-access-groups")), Lines{"TEAMFULL01.*"});
  EXPECT_EQ(*executable_entitlements(app / "PlugIns/Widget.appex").get_string("application-identifier"),
            "TEAMFULL01." + widget);
  // The result is not needed: the call is made for the signature checks inside it, here applied to
  // a bundle without a profile.
  executable_entitlements(app / "Frameworks/Kit.framework");

  // Without a progress callback the same requests and changes result.
  const auto quiet = new_team("TEAMQUIET1");
  const SideloadRun silent = sign(make_app("quiet"), quiet, true, true, /*with_progress=*/false);
  ASSERT_FALSE(silent.error) << *silent.error;
  EXPECT_TRUE(silent.progress.empty());
  // The first team's record serves as the expectation for the second, after its ID is replaced
  // throughout.
  Lines expected = services_.changes(team.team_id);
  for (auto& line : expected) {
    // A line can hold the ID more than once: the group assignment has it in the app ID and again
    // in the group. The search restarts after each replacement and ends because "TEAMQUIET1" does
    // not contain the text searched for.
    for (auto at = line.find("TEAMFULL01"); at != std::string::npos; at = line.find("TEAMFULL01")) {
      line.replace(at, 10, "TEAMQUIET1");
    }
  }
  EXPECT_EQ(services_.changes(quiet.team_id), expected);
}

TEST_F(SignAppTest, ChecksTheAppIdQuotaOnlyWhenAppleStatesOne) {
  // Main, Widget and Share: three bundles to provision.
  const AppShape shape{"com.example.app",
                       {{"Widget.appex", "com.example.app.Widget"}, {"Share.appex", "com.example.app.Share"}},
                       {}};
  struct Case {
    const char* team;
    // An empty suffix stands for the main bundle itself.
    Lines preset;  // suffixes after "com.example.app.{team}"
    AvailableQuantity quantity;
    std::optional<std::string> error;
    Lines warnings;
    // Zero on a quota error, since the check comes before the first addAppId: with 2 available and
    // 3 required, none is added, rather than two.
    std::size_t added;
  };
  // Only bundles without an app ID count as required. In TEAMQUOTA6 two of three exist already, so
  // 1 is required and 0 available fails; in TEAMQUOTA7 all three exist, so 0 available is enough.
  // A negative number is logged and otherwise treated like an absent one, and a quantity equal to
  // the need passes.
  const Case cases[] = {
      {"TEAMQUOTA1", {}, AvailableQuantity::absent(), std::nullopt, {}, 3},
      {"TEAMQUOTA2", {}, AvailableQuantity::fixed(-2), std::nullopt,
       {"Apple reports a negative number of available app IDs (-2), which shouldn't be possible."}, 3},
      {"TEAMQUOTA3", {}, AvailableQuantity::fixed(3), std::nullopt, {}, 3},
      {"TEAMQUOTA4", {}, AvailableQuantity::fixed(2),
       "Not enough available app IDs. 3 are required, but only 2 are available.", {}, 0},
      {"TEAMQUOTA5", {}, AvailableQuantity::fixed(1),
       "Not enough available app IDs. 3 are required, but only 1 is available.", {}, 0},
      {"TEAMQUOTA6", {"", ".Widget"}, AvailableQuantity::fixed(0),
       "Not enough available app IDs. 1 is required, but only 0 are available.", {}, 0},
      {"TEAMQUOTA7", {"", ".Widget", ".Share"}, AvailableQuantity::fixed(0), std::nullopt, {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.team);
    const auto team = new_team(c.team);
    // `true` means App Groups is already on for these app IDs.
    for (const auto& suffix : c.preset) services_.add_app_id(c.team, "com.example.app." + team.team_id + suffix, true);
    services_.set_available_quantity(c.quantity);
    const SideloadRun out = sign(make_app(c.team, shape), team);
    EXPECT_EQ(out.error, c.error);
    EXPECT_EQ(out.lines(kApplicationLogTarget, Level::Warn), c.warnings);
    EXPECT_EQ(calls_for("addAppId", c.team), c.added);
    // A quota error ends the run after the first listing; the second follows only once the app IDs
    // have been added.
    EXPECT_EQ(calls_for("listAppIds", c.team), c.error ? 1u : 2u);
    // 0.1 is reported before the quota is looked at, so it appears even when the check fails.
    EXPECT_EQ(out.progress, c.error ? std::vector<float>{0.1f} : kAllProgress);
  }
}

TEST_F(SignAppTest, TurnsAppGroupsOnOnlyWhereTheFeaturesSayFalse) {
  struct Case {
    const char* team;
    std::optional<bool> preset;  // the main app ID's "APG3427HIY"; none: no key
    bool existing;               // false: the app ID is added by the signing
    Lines updates;
    std::optional<std::string> error;
  };
  // A missing key on an existing app ID is an error and is not read as false: TEAMAPGN01 stops
  // with the property-list getter's message. TEAMAPGA01 has no preset because signing adds its app
  // ID, and that new one is then switched on like the row that says false.
  const Case cases[] = {
      {"TEAMAPGF01", false, true, {"APG3427HIY=true"}, std::nullopt},
      {"TEAMAPGT01", true, true, {}, std::nullopt},
      {"TEAMAPGN01", std::nullopt, true, {}, "Plist missing boolean for key 'APG3427HIY'"},
      {"TEAMAPGA01", std::nullopt, false, {"APG3427HIY=true"}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.team);
    const auto team = new_team(c.team);
    const std::string main = "com.example.app." + team.team_id;
    if (c.existing) services_.add_app_id(c.team, main, c.preset);
    // Extensions left out: only the main app ID is registered.
    const SideloadRun out = sign(make_app(c.team), team, /*include_extensions=*/false);
    EXPECT_EQ(out.error, c.error);
    Lines updates;
    for (const auto& line : services_.changes(c.team)) {
      // The trailing space in the prefix keeps longer identifiers, such as that of an extension,
      // from matching. From "updateAppId com.example.app.TEAMAPGF01 APG3427HIY=true" the part
      // after the last space is kept.
      if (line.starts_with("updateAppId " + main + " ")) updates.push_back(line.substr(line.rfind(' ') + 1));
    }
    EXPECT_EQ(updates, c.updates);
    for (const auto& call : services_.calls_of("updateAppId")) {
      // calls_of returns the calls of all teams so far, including those of earlier rows.
      if (*call.fields.get_string("teamId") != c.team) continue;
      // The update sends the one feature and no others, so nothing else about the app ID is
      // restated.
      EXPECT_EQ(keys_after_envelope(call.fields), (Lines{"teamId", "appIdId", "APG3427HIY"}));
    }
    EXPECT_EQ(out.progress, c.error ? std::vector<float>{0.1f} : kAllProgress);
  }
}

TEST_F(SignAppTest, ExtensionsLeftOutAreSignedWithTheMainProfileUnderTheirOwnIdentifiers) {
  const auto team = new_team("TEAMNOEXT1");
  const AppShape shape{"com.example.app",
                       {{"Widget.appex", "com.example.app.Widget"}, {"Share.appex", "com.example.app.Share"}},
                       {{"Kit.framework", "com.example.Kit"}}};
  const stdfs::path app = make_app("noext", shape);
  const SideloadRun out = sign(app, team, /*include_extensions=*/false);
  ASSERT_FALSE(out.error) << *out.error;
  const std::string main = "com.example.app.TEAMNOEXT1";
  EXPECT_EQ(calls_for("addAppId", team.team_id), 1u);
  EXPECT_EQ(calls_for("downloadTeamProvisioningProfile", team.team_id), 1u);
  const auto main_profile = sealwright::testing::read_bytes((app / "embedded.mobileprovision").string());
  for (const char* extension : {"PlugIns/Widget.appex", "PlugIns/Share.appex"}) {
    SCOPED_TRACE(extension);
    // With no app ID of its own, an extension has no profile to fetch, so it carries a
    // byte-for-byte copy of the main bundle's.
    EXPECT_EQ(sealwright::testing::read_bytes((app / extension / "embedded.mobileprovision").string()), main_profile);
    // The entitlements follow the profile and therefore name the main app, although the
    // extension's Info.plist says otherwise.
    EXPECT_EQ(*executable_entitlements(app / extension).get_string("application-identifier"), "TEAMNOEXT1." + main);
  }
  // The identifier is still rewritten for the team: "com.example.app.Share" becomes
  // "com.example.app.TEAMNOEXT1.Share", under the main bundle's new identifier.
  EXPECT_EQ(*plist::parse(sealwright::testing::read_bytes((app / "PlugIns/Share.appex/Info.plist").string()))
                 .as_dict()
                 ->get_string("CFBundleIdentifier"),
            main + ".Share");
  EXPECT_EQ(embedded_app_id(app / "Frameworks/Kit.framework"), "none");
}

TEST_F(SignAppTest, LiveContainerGetsItsKeychainGroupsInTheMainBundleAndRozeDuvurur) {
  struct Case {
    const char* team;
    bool with_extension;
  };
  for (const Case& c : {Case{"TEAMLIVE01", true}, Case{"TEAMLIVE02", false}}) {
    SCOPED_TRACE(c.team);
    const auto team = new_team(c.team);
    AppShape shape{"com.kdt.livecontainer", {{"Other.appex", "com.kdt.livecontainer.Other"}}, {}};
    // The folder is called "Roze.appex" and only the identifier ends in "RozeDuvurur", so the
    // extension has to be recognised by its identifier.
    if (c.with_extension) shape.plugins.push_back({"Roze.appex", "com.kdt.livecontainer.RozeDuvurur"});
    const stdfs::path app = make_app(c.team, shape);
    const SideloadRun out = sign(app, team);
    ASSERT_FALSE(out.error) << *out.error;

    const std::string shared = team.team_id + ".com.kdt.livecontainer.shared";
    const Lines groups = strings_of(executable_entitlements(app).find("keychain-access-groups"));
    // One group without a number plus those numbered 1 to 127 make 128. The unnumbered one comes
    // first, so the second entry ends in ".1" and there is no ".0".
    ASSERT_EQ(groups.size(), 128u);
    EXPECT_EQ(groups.front(), shared);
    EXPECT_EQ(groups[1], shared + ".1");
    EXPECT_EQ(groups.back(), shared + ".127");
    // Another extension of the same application keeps the ordinary wildcard; the long list is not
    // spread to every plugin.
    EXPECT_EQ(strings_of(executable_entitlements(app / "PlugIns/Other.appex").find("keychain-access-groups")),
              Lines{team.team_id + ".*"});
    if (c.with_extension) {
      EXPECT_EQ(strings_of(executable_entitlements(app / "PlugIns/Roze.appex").find("keychain-access-groups")), groups);
    }
    // Lacking that extension is not an error: the run completes, the main bundle still gets its
    // groups, and one warning is logged.
    EXPECT_EQ(out.lines("ambrel::sideload::sign", Level::Warn),
              c.with_extension ? Lines{} : Lines{"Could not find RozeDuvurur profile"});
  }
}

TEST_F(SignAppTest, SideStoreInsideAnyAppSharesSideStoresGroup) {
  const auto team = new_team("TEAMSSLC01");
  // The host's own identifier has nothing to do with SideStore; only the framework's identifier
  // gives it away.
  const AppShape shape{"com.example.host", {{"Widget.appex", "com.example.host.Widget"}},
                       {{"SideStore.framework", "com.SideStore.SideStore"}}};
  const SideloadRun out = sign(make_app("sslc", shape), team);
  ASSERT_FALSE(out.error) << *out.error;
  // The group is named after SideStore and the team, where an ordinary application would get
  // "group.com.example.host.TEAMSSLC01".
  const std::string group = "group.com.SideStore.SideStore.TEAMSSLC01";
  Lines assigned;
  for (const auto& line : services_.changes(team.team_id)) {
    // Both kinds of line are kept in the order they happened, so the comparison also shows that a
    // single group is created, before its first use, and that no second one is made for the host.
    if (line.starts_with("assignApplicationGroupToAppId") || line.starts_with("addApplicationGroup")) {
      assigned.push_back(line);
    }
  }
  EXPECT_EQ(assigned, (Lines{"addApplicationGroup " + group + " Example",
                             "assignApplicationGroupToAppId com.example.host.TEAMSSLC01 " + group,
                             "assignApplicationGroupToAppId com.example.host.TEAMSSLC01.Widget " + group}));
}

TEST_F(SignAppTest, AFailureEndsTheProgressWhereItHappened) {
  struct Case {
    const char* team;
    // Runs after the bundle exists and right before signing, so a row can script the services or
    // damage the files on disk.
    std::function<void(const std::string& team, const stdfs::path& app)> arrange;
    std::string error_start;
    // Tells where the failure fell. The certificate fails before anything is reported, a profile
    // download after 0.15. The engine's failure comes after the whole list, so 0.5 does not mean
    // that signing succeeded.
    std::vector<float> progress;
  };
  const Case cases[] = {
      {"TEAMFAIL01",
       [&](const std::string&, const stdfs::path&) {
         services_.script("submitDevelopmentCSR", fakes::DevFault::refuse(7, "Bad request"));
       },
       "Failed to retrieve certificate identity: ", {}},
      {"TEAMFAIL02",
       [&](const std::string&, const stdfs::path&) {
         // The second listing no longer shows the main app ID.
         services_.script("listAppIds", fakes::DevFault::edit_reply([](plist::Dictionary&) {}));
         // Scripted replies are used up in order. The edit before this one changes nothing and
         // merely takes the first listing, so that this one meets the second.
         services_.script("listAppIds", fakes::DevFault::edit_reply([](plist::Dictionary& reply) {
                            auto& ids = *reply.find("appIds")->as_array();
                            // Only identifiers ending in "Widget" survive, which removes the main
                            // app ID and leaves the list otherwise well formed.
                            std::erase_if(ids, [](const plist::Value& v) {
                              return !v.as_dict()->get_string("identifier")->ends_with("Widget");
                            });
                          }));
       },
       "Main app ID com.example.app.TEAMFAIL02 not found in registered app IDs", {0.1f}},
      {"TEAMFAIL03",
       [&](const std::string& team, const stdfs::path&) {
         // Only the extension's download fails, and the error must name that identifier and not
         // the main one.
         services_.fail_profile_download("com.example.app." + team + ".Widget");
       },
       "Failed to download provisioning profile for com.example.app.TEAMFAIL03.Widget: Failed to download "
       "provisioning profile: Developer error 8300: ",
       {0.1f, 0.15f}},
      {"TEAMFAIL04",
       [&](const std::string&, const stdfs::path& app) { corvane::testing::write_text(app / "Test", "not Mach-O"); },
       "Failed to sign app: ", kAllProgress},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.team);
    const auto team = new_team(c.team);
    const stdfs::path app = make_app(c.team);
    c.arrange(team.team_id, app);
    const SideloadRun out = sign(app, team);
    // Has to stop the test here, because the next line reads the error text.
    ASSERT_TRUE(out.error);
    EXPECT_TRUE(out.error->starts_with(c.error_start)) << *out.error;
    EXPECT_EQ(out.progress, c.progress);
  }
}

namespace {

// As a coroutine it copies `seen` and `answer` into its frame but keeps only a reference to
// `plugins`, so the caller's vector has to live until the task is done. The plugins are recorded
// before the answer is considered, which lets the failing case check them too.
platform::async::Task<bool> decide(Lines* seen, std::optional<bool> answer, const std::vector<sl::Bundle>& plugins) {
  for (const sl::Bundle& plugin : plugins) seen->push_back(plugin.bundle_identifier().value_or(""));
  // The failure leaves through the task and reaches sign_app when the result is awaited, just as
  // an error from a real prompt would.
  if (!answer) ambrel::fail("Nobody decided");
  co_return *answer;
}

}  // namespace

TEST_F(SignAppTest, AsksTheExtensionCallbackWithTheRewrittenPluginsAndTheTeamWhenNoneIsGiven) {
  struct Case {
    const char* name;
    std::optional<bool> answer;
    std::optional<std::string> error;
    std::size_t app_ids;
  };
  const Case cases[] = {
      {"extensions left out", false, std::nullopt, 1},
      {"extensions included", true, std::nullopt, 2},
      {"the callback fails", std::nullopt, "Nobody decided", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One team on the account (the fake's first): get_team takes it.
    services_.set_teams({fakes::FakeTeam{"TEAMONLY01"}});
    Lines seen;
    sl::Sideloader sideloader = builder()
                                    .include_extensions(ExtensionSetting::callback([&, answer = c.answer](const auto& plugins) {
                                      return decide(&seen, answer, plugins);
                                    }))
                                    .build();
    std::vector<float> progress;
    std::optional<std::string> error;
    try {
      run(sideloader.sign_app(make_app(c.name), std::nullopt, corvane::testing::recording_progress(progress),
                              std::nullopt, std::nullopt, false));
    } catch (...) {
      error = ambrel::Report::current().chain();
    }
    EXPECT_EQ(error, c.error);
    // The callback sees "com.example.app.TEAMONLY01.Widget" and not "com.example.app.Widget", so
    // identifiers are rewritten before it is asked.
    EXPECT_EQ(seen, Lines{"com.example.app.TEAMONLY01.Widget"});
    // The failing case expects 0: the decision is made before any app ID is added, so an error
    // there leaves nothing registered.
    EXPECT_EQ(services_.app_ids("TEAMONLY01").size(), c.app_ids);
    EXPECT_EQ(progress, c.error ? std::vector<float>{0.1f} : kAllProgress);
    // The expected counts 1, 2 and 0 hold for each round alone, and the rounds share one team ID,
    // so app IDs from one round must not be there in the next.
    services_.set_teams({});
  }
}
