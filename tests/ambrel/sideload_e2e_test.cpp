// One call from an .app folder or an IPA to an app installed on the simulated iPhone:
// a real sign-in opens the developer session, the simulated developer services issue the
// certificate, app IDs, group and profiles, the bundle is signed and uploaded over AFC
// into the staging folder, and installation_proxy installs it.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "ambrel/auth/apple_account.hpp"
#include "ambrel/sideload/sideloader.hpp"
#include "ambrel/vfs.hpp"
#include "tests/fakes/fake_device_services.hpp"
#include "tests/fakes/fake_gs_service.hpp"
#include "tests/support/bundle_fixture.hpp"
#include "tests/support/device_harness.hpp"
#include "tests/support/files.hpp"
#include "tests/support/sideloader_fixture.hpp"
#include "tests/support/signature_reader.hpp"
#include "tests/support/zip_builder.hpp"

namespace account = ambrel::auth::apple_account;
namespace dev = ambrel::dev;
namespace sl = ambrel::sideload;
namespace plist = platform::plist;
namespace stdfs = std::filesystem;
using corvane::testing::SideloadRun;
using fakes::Bytes;
using platform::log::Level;
using sealwright::testing::read_bytes;
using Lines = std::vector<std::string>;

namespace {

constexpr const char* kTeam = "TEAM000001";
constexpr const char* kUdid = "00008030-001A2B3C4D5E802E";
const std::string kMain = std::string("com.example.app.") + kTeam;
const std::vector<float> kAllProgress{0.1f, 0.15f, 0.2f, 0.3f, 0.4f, 0.5f};

// Test.app with an extension, two plugins the model and the engine skip (a folder without
// Info.plist, a plain file), a framework, a loose dylib, a 2.5 MiB file and the seal of an
// earlier signature.
stdfs::path make_test_app(const stdfs::path& root) {
  using namespace corvane::testing;
  const stdfs::path app = root / "Test.app";
  make_signable_bundle(app, "com.example.app", "Test");
  make_signable_bundle(app / "PlugIns/Widget.appex", "com.example.app.Widget", "Widget");
  write_text(app / "PlugIns/NoInfo.appex/data", "no bundle here");
  write_text(app / "PlugIns/README", "not a bundle");
  make_signable_bundle(app / "Frameworks/Kit.framework", "com.example.Kit", std::nullopt, true);
  make_dylib(app / "Frameworks/libextra.dylib");
  Bytes big(2621440);
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 7 + i / 4096);
  write_bytes(app / "Assets/big.bin", big);
  write_text(app / "_CodeSignature/CodeResources", "stale seal");
  return app;
}

// The IPA of a folder made by make_test_app: everything under "Payload/Test.app/".
void zip_app(const stdfs::path& app, const stdfs::path& ipa) {
  std::vector<corvane::testing::ZipEntry> entries;
  for (const std::string& relative : corvane::testing::tree_of(app)) {
    if (!stdfs::is_regular_file(app / relative)) continue;
    entries.emplace_back("Payload/Test.app/" + relative, corvane::testing::read_text(app / relative));
  }
  corvane::testing::write_zip(ipa, entries);
}

// Every file beneath `folder`, by relative path.
std::map<std::string, Bytes> files_of(const stdfs::path& folder) {
  std::map<std::string, Bytes> out;
  for (const std::string& relative : corvane::testing::tree_of(folder)) {
    if (stdfs::is_regular_file(folder / relative)) out[relative] = read_bytes((folder / relative).string());
  }
  return out;
}

std::string identifier_in(const Bytes& info_plist) {
  EXPECT_EQ(std::string(info_plist.begin(), info_plist.begin() + 8), "bplist00");
  const plist::Value parsed = plist::parse(info_plist);
  const std::string* id = parsed.as_dict() ? parsed.as_dict()->get_string("CFBundleIdentifier") : nullptr;
  return id ? *id : "none";
}

class SideloadEndToEndTest : public corvane::testing::SideloaderTestBase {
 protected:
  // Signs in with a real SRP login at the simulated sign-in service and opens the
  // developer session from the account, as the sign-in job does.
  std::shared_ptr<dev::DeveloperSession> signed_in_session() {
    const fakes::GsSession issued = gs_.add_account({.user = corvane::testing::kSideloadAppleId, .password = "pw"});
    services_.set_credentials(fakes::FakeGsService::token_for("com.apple.gs.xcode.auth"), issued.adsid);
    account::AppleAccount signed_in(corvane::testing::kSideloadAppleId, client(), fakes::fixed_anisette_holder(), 10,
                                    false);
    EXPECT_EQ(run(signed_in.login_email_pass("pw")), account::LoginState(account::LoggedIn{}));
    return std::make_shared<dev::DeveloperSession>(run(dev::DeveloperSession::from_account(signed_in)));
  }

  SideloadRun install(const stdfs::path& app, bool delete_after_install) {
    if (!session_) session_ = signed_in_session();
    SideloadRun out;
    platform::log::CaptureSink logs(Level::Info);
    sl::Sideloader sideloader = builder(session_).delete_after_install(delete_after_install).build();
    const auto provider = h.provider();
    sl::ProgressCallback progress = corvane::testing::recording_progress(out.progress);
    // The caller's progress channel closes only once the pipeline lets go of the callback.
    const std::weak_ptr<const sl::ProgressFunction> held = progress;
    try {
      const auto kind = h.run(sideloader.install_app(provider, app, std::move(progress), std::nullopt, false),
                              std::chrono::minutes(3));
      EXPECT_FALSE(kind);
    } catch (...) {
      out.error = ambrel::Report::current().chain();
    }
    EXPECT_TRUE(held.expired()) << "the progress callback outlived install_app";
    out.logs = logs.records();
    EXPECT_TRUE(services_.protocol_errors().empty());
    return out;
  }

  // The folder the IPA's main bundle is extracted to.
  static stdfs::path extracted_app(const stdfs::path& ipa) {
    return ambrel::vfs::temp_dir() / (ipa.filename().string() + "_extracted") / "Payload/Test.app";
  }

  fakes::FakeGsService gs_{apple_};
  std::shared_ptr<dev::DeveloperSession> session_;
  fakes::DeviceHarness h;
  fakes::FakeDeviceServices device_ = fakes::FakeDeviceServices::plug_into(*h.device);
};

}  // namespace

TEST_F(SideloadEndToEndTest, InstallsTheFolderThenTheIpaOnTheSimulatedIphone) {
  const stdfs::path app = make_test_app(work_.path() / "folder");
  const SideloadRun first = install(app, /*delete_after_install=*/false);
  ASSERT_FALSE(first.error) << *first.error;
  EXPECT_EQ(first.progress, kAllProgress);

  // The device is registered, app IDs exist for the main bundle and the extension only,
  // and both are in the application's group.
  const auto devices = services_.devices(kTeam);
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0].device_number, kUdid);
  EXPECT_EQ(devices[0].name, "Test iPhone");
  const auto groups = services_.app_groups(kTeam);
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_EQ(groups[0].identifier, "group." + kMain);
  Lines app_ids;
  for (const auto& app_id : services_.app_ids(kTeam)) {
    app_ids.push_back(app_id.identifier);
    EXPECT_EQ(app_id.groups, Lines{groups[0].application_group}) << app_id.identifier;
  }
  EXPECT_EQ(app_ids, (Lines{kMain, kMain + ".Widget"}));

  // The device installed exactly the signed folder, which stays where it was.
  auto installed = device_.installation_proxy->installed();
  ASSERT_EQ(installed.size(), 1u);
  EXPECT_EQ(installed[0].package_path, "PublicStaging/Test.app");
  const auto signed_files = files_of(app);
  EXPECT_EQ(installed[0].files, signed_files);
  const auto& files = installed[0].files;
  EXPECT_EQ(identifier_in(files.at("Info.plist")), kMain);
  EXPECT_EQ(identifier_in(files.at("PlugIns/Widget.appex/Info.plist")), kMain + ".Widget");
  EXPECT_EQ(identifier_in(files.at("Frameworks/Kit.framework/Info.plist")), "com.example.Kit");
  EXPECT_TRUE(files.contains("embedded.mobileprovision"));
  EXPECT_TRUE(files.contains("PlugIns/Widget.appex/embedded.mobileprovision"));
  EXPECT_NE(files.at("_CodeSignature/CodeResources"), Bytes({'s', 't', 'a', 'l', 'e', ' ', 's', 'e', 'a', 'l'}));
  EXPECT_EQ(files.at("Assets/big.bin").size(), 2621440u);

  // Every Mach-O file is signed, its CMS chained through the test intermediate to the root.
  struct Image {
    const char* path;
    const char* bundle;  // its bundle folder, or null for a loose library
  };
  for (const Image& image : {Image{"Test", ""}, Image{"PlugIns/Widget.appex/Widget", "PlugIns/Widget.appex/"},
                             Image{"Frameworks/Kit.framework/Kit", "Frameworks/Kit.framework/"},
                             Image{"Frameworks/libextra.dylib", nullptr}}) {
    SCOPED_TRACE(image.path);
    const auto signature =
        image.bundle ? sealwright::testing::check_signed_image(
                           files.at(image.path), files.at(std::string(image.bundle) + "Info.plist"),
                           files.at(std::string(image.bundle) + "_CodeSignature/CodeResources"))
                     : sealwright::testing::check_signed_image(files.at(image.path));
    EXPECT_EQ(sealwright::testing::cms_chain_error(signature, services_.root().certificate), "");
  }

  // The log: signed, transferring, then percentages at least 10 apart up to the device's
  // 50% (70 + 0.3 x 50).
  const Lines lines = first.lines("ambrel::sideload::sideloader", Level::Info);
  const auto transferring = std::find(lines.begin(), lines.end(), "Transferring App...");
  ASSERT_NE(transferring, lines.end());
  EXPECT_EQ(*std::prev(transferring), "App signed!");
  std::vector<int> percentages;
  for (auto it = std::next(transferring); it != lines.end(); ++it) {
    ASSERT_TRUE(it->starts_with("Installing: ") && it->ends_with("%")) << *it;
    percentages.push_back(std::stoi(it->substr(12)));
  }
  ASSERT_GE(percentages.size(), 2u);
  EXPECT_GE(percentages.front(), 10);
  for (std::size_t i = 1; i < percentages.size(); ++i) EXPECT_GE(percentages[i], percentages[i - 1] + 10);
  EXPECT_EQ(percentages.back(), 85);

  // The second install, from an IPA: no new certificate, no new app ID, and a file left in
  // the staging folder is gone before the upload.
  const stdfs::path ipa = work_.path() / (work_.path().filename().string() + ".ipa");
  zip_app(make_test_app(work_.path() / "for-ipa"), ipa);
  device_.afc->tree().put_file("PublicStaging/Test.app/Planted", {1, 2, 3});
  const SideloadRun second = install(ipa, /*delete_after_install=*/true);
  ASSERT_FALSE(second.error) << *second.error;
  EXPECT_EQ(second.progress, kAllProgress);
  EXPECT_EQ(services_.call_count("submitDevelopmentCSR"), 1u);
  EXPECT_EQ(services_.call_count("addAppId"), 2u);
  EXPECT_EQ(services_.app_ids(kTeam).size(), 2u);
  installed = device_.installation_proxy->installed();
  ASSERT_EQ(installed.size(), 2u);
  EXPECT_FALSE(installed[1].files.contains("Planted"));
  Lines first_names, second_names;
  for (const auto& [name, bytes] : installed[0].files) first_names.push_back(name);
  for (const auto& [name, bytes] : installed[1].files) second_names.push_back(name);
  EXPECT_EQ(second_names, first_names);
  EXPECT_EQ(identifier_in(installed[1].files.at("Info.plist")), kMain);
  // Installed successfully with delete_after_install: the extracted, signed bundle is gone.
  EXPECT_FALSE(stdfs::exists(extracted_app(ipa)));
  stdfs::remove_all(extracted_app(ipa).parent_path().parent_path());
}

TEST_F(SideloadEndToEndTest, TheSignedFolderIsRemovedOnlyAfterASuccessfulInstall) {
  struct Case {
    const char* name;
    std::vector<plist::Dictionary> replies;
    std::optional<std::string> error;
    bool kept;
  };
  const Case cases[] = {
      {"the device refuses",
       {{{"PercentComplete", 20}}, {{"ErrorDescription", "Disk full"}}},
       "Failed to install app on device: installation proxy operation failed: Disk full",
       true},
      {"the device installs", {{{"Status", "Complete"}}}, std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const stdfs::path app = make_test_app(work_.path() / c.name);
    device_.installation_proxy->script_install(c.replies);
    const SideloadRun out = install(app, /*delete_after_install=*/true);
    EXPECT_EQ(out.error, c.error);
    EXPECT_EQ(out.progress, kAllProgress);
    EXPECT_EQ(stdfs::exists(app / "Test"), c.kept);
    EXPECT_EQ(stdfs::exists(app), c.kept);
  }
}
