/*
 * Checks bundle installation, progress logging and the reading of a device's name and UDID against
 * fakes instead of a real phone. The fixture joins a device harness to fake services and runs an
 * install while gathering percentages, log lines and error text. The install tests then compare
 * those results with what the fake file store and fake installation proxy recorded. The last two
 * tests leave the fixture out: one feeds percentages straight to the logger, the other builds a
 * fresh harness for each row of its table.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "ambrel/report.hpp"
#include "ambrel/sideload/install.hpp"
#include "ambrel/util/device.hpp"
#include "platform/fs/fs.hpp"
#include "platform/log/log.hpp"
#include "tests/fakes/fake_device_services.hpp"
#include "tests/support/device_harness.hpp"
#include "tests/support/files.hpp"
#include "tests/support/plist_keys.hpp"

using ::testing::HasSubstr;

namespace {

namespace fs = std::filesystem;
namespace plist = platform::plist;
using ambrel::sideload::install_bundle;
using ambrel::sideload::install_progress_log;
using ambrel::sideload::InstallProgressState;
using fakes::Bytes;
using platform::async::Task;

// What one install_bundle call did: every percentage in order, the "Installing" lines
// logged through install_progress_log, and the failure's text.
struct Outcome {
  std::vector<std::uint64_t> percentages;
  std::vector<std::string> logged;
  std::optional<std::string> error;
};

class InstallTest : public ::testing::Test {
 protected:
  // Runs one install to its end and turns a thrown error into data, so failures can be compared
  // like any other result. The progress state is new on each call, which is why the first
  // percentage of 70 is logged in every case.
  Outcome install(const fs::path& bundle) {
    // Must exist before the install starts, because the lines logged during the run are read back
    // from it below.
    platform::log::CaptureSink logs(platform::log::Level::Info);
    auto state = std::make_shared<InstallProgressState>();
    Outcome out;
    auto provider = h.provider();
    try {
      // The callback holds `out` by reference, so it may only run while this function is active;
      // the shared state is held by value.
      h.run(install_bundle(provider, bundle, [&, state](std::uint64_t percent) {
        out.percentages.push_back(percent);
        install_progress_log(*state, percent);
      }));
    } catch (const std::exception& e) {
      // Percentages received before the throw stay in `out`, so a failed install can still be
      // checked for how far it got.
      out.error = e.what();
    }
    for (const auto& r : logs.records()) {
      if (r.target == "ambrel::sideload::sideloader") out.logged.push_back(r.text);
    }
    return out;
  }

  fakes::DeviceHarness h;
  // Needs `h` to be constructed already, and members are initialised in declaration order, so this
  // must stay below it.
  fakes::FakeDeviceServices services = fakes::FakeDeviceServices::plug_into(*h.device);
  platform::fs::TempDir dir{"install"};
};

TEST_F(InstallTest, TheDevicesRepliesBecomePercentagesAfterTheUpload) {
  const fs::path bundle = dir.path() / "App.app";
  corvane::testing::write_text(bundle / "App", "one file, so the upload reports 70 once");
  using Replies = std::vector<plist::Dictionary>;
  using Percentages = std::vector<std::uint64_t>;
  using Lines = std::vector<std::string>;
  struct Case {
    const char* name;
    Replies replies;
    Percentages percentages;  // after the upload's 70
    Lines logged;
    std::optional<std::string> error;
  };
  // The upload ends at 70 and the device's figure fills the remaining 30: 20 gives 70 + 20 * 30 /
  // 100 = 76, and 50 gives 85. A line is logged only after a rise of at least 10 since the last
  // one, so after 70 comes 82, not 76, then 94, and 100 is left out. In the second case, reading
  // past Complete would turn the result into an error.
  const Case cases[] = {
      {"20 to 100 in steps of 20",
       {{{"PercentComplete", 20}}, {{"PercentComplete", 40}}, {{"PercentComplete", 60}},
        {{"PercentComplete", 80}}, {{"PercentComplete", 100}}, {{"Status", "Complete"}}},
       {76, 82, 88, 94, 100},
       {"Installing: 70%", "Installing: 82%", "Installing: 94%"},
       std::nullopt},
      {"percentage and Complete in one reply",
       {{{"PercentComplete", 50}, {"Status", "Complete"}}, {{"ErrorDescription", "never read"}}},
       {85},
       {"Installing: 70%", "Installing: 85%"},
       std::nullopt},
      {"ErrorDescription beats Complete",
       {{{"PercentComplete", 10}}, {{"ErrorDescription", "Disk full"}, {"Status", "Complete"}}},
       {73},
       {"Installing: 70%"},
       "installation proxy operation failed: Disk full"},
      {"another Status only continues",
       {{{"Status", "CopyingApplication"}}, {{"Status", "VerifyingApplication"}}, {{"Status", "Complete"}}},
       {},
       {"Installing: 70%"},
       std::nullopt},
      {"a percentage that is a string or negative",
       {{{"PercentComplete", "50"}}, {{"PercentComplete", -5}}, {{"Status", "Complete"}}},
       {},
       {"Installing: 70%"},
       std::nullopt},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // One fake proxy serves the whole loop, so the replies are set again before each install.
    services.installation_proxy->script_install(tc.replies);
    const Outcome out = install(bundle);
    EXPECT_EQ(out.error, tc.error);
    Percentages expected{70};
    expected.insert(expected.end(), tc.percentages.begin(), tc.percentages.end());
    EXPECT_EQ(out.percentages, expected);
    EXPECT_EQ(out.logged, tc.logged);

    // The last request belongs to the install just made, as earlier cases have left theirs in the
    // same fake.
    const plist::Dictionary request = services.installation_proxy->requests().back();
    // Compared as a vector, so the order of the keys matters as well as their names.
    EXPECT_EQ(corvane::testing::keys_of(request), (Lines{"Command", "ClientOptions", "PackagePath"}));
    EXPECT_EQ(request, (plist::Dictionary{{"Command", "Install"},
                                          {"ClientOptions", plist::Dictionary{{"PackageType", "Developer"}}},
                                          {"PackagePath", "PublicStaging/App.app"}}));
  }
}

TEST_F(InstallTest, StagesUnderTheLossyNameWithTheLeftoversOfAnEarlierUploadGone) {
  // The byte 0xff is never valid in UTF-8. The literal is split because "a" and "d" are hex digits
  // and would otherwise be read as part of the escape.
  const fs::path bundle = dir.path() / "B\xff" "ad.app";
  // The invalid byte becomes U+FFFD, whose UTF-8 form is ef bf bd.
  const std::string staged = "PublicStaging/B\xef\xbf\xbd" "ad.app";
  // Covers a larger file, a nested path and an empty file, which must still arrive as an entry
  // with no bytes.
  const std::map<std::string, Bytes> files{
      {"App", Bytes(3000, 0x5a)}, {"Frameworks/F.framework/F", {1, 2}}, {"empty", {}}};
  for (const auto& [path, content] : files) corvane::testing::write_bytes(bundle / path, content);
  auto& tree = services.afc->tree();
  tree.put_file(staged + "/Leftover", {9});
  tree.put_file(staged + "/Frameworks/Old.framework/Old", {9, 9});
  // Longer than the new 3000-byte App, so overwriting without truncation would leave 2000 old
  // bytes at the end.
  tree.put_file(staged + "/App", Bytes(5000, 1));
  // A neighbouring bundle, which must survive the clearing of the staged one.
  tree.put_file("PublicStaging/Other.app/keep", {4});

  const Outcome out = install(bundle);
  ASSERT_FALSE(out.error) << *out.error;
  const auto installed = services.installation_proxy->installed();
  ASSERT_EQ(installed.size(), 1u);
  EXPECT_EQ(installed[0].package_path, staged);
  // Whole maps are compared, so one leftover path would fail this even if every new file were
  // right.
  EXPECT_EQ(installed[0].files, files);
  EXPECT_EQ(tree.file("PublicStaging/Other.app/keep"), Bytes{4});
  // The default script reports 50 once: 70 + 15.
  EXPECT_EQ(out.percentages.back(), 85u);
}

TEST_F(InstallTest, BundlePathsThatCannotBeStaged) {
  struct Case {
    fs::path bundle;
    const char* error;
  };
  // The root path has an empty final component, so there is nothing to name the staged bundle
  // after. The second path has a name but was never created.
  const Case cases[] = {
      {"/", "Bundle path has no final name: /"},
      {dir.path() / "missing.app", "No such file or directory"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.bundle);
    const Outcome out = install(tc.bundle);
    ASSERT_TRUE(out.error);
    EXPECT_THAT(*out.error, HasSubstr(tc.error));
    // Together with the empty request list below, this shows that both failures come before any
    // progress is reported and before the proxy is asked to install.
    EXPECT_TRUE(out.percentages.empty());
  }
  EXPECT_TRUE(services.installation_proxy->requests().empty());
}

TEST(InstallProgressLog, LogsSteadilyRisingPercentagesInStepsOfTen) {
  platform::log::CaptureSink logs(platform::log::Level::Info);
  InstallProgressState state;
  // 5 and 9 are less than 10 above the initial state, and 19 is only 9 above 10. The drop from 25
  // to 20 must stay silent, though an unsigned 20 - 25 would wrap to a huge rise. Values above 100
  // and the largest 64-bit value are logged unchanged.
  const std::uint64_t percentages[] = {5, 9, 10, 19, 25, 20, 100, 109, 110, ~std::uint64_t{0}};
  for (std::uint64_t v : percentages) install_progress_log(state, v);
  std::vector<std::string> lines;
  for (const auto& r : logs.records()) {
    if (r.target == "ambrel::sideload::sideloader") lines.push_back(r.text);
  }
  EXPECT_EQ(lines, (std::vector<std::string>{"Installing: 10%", "Installing: 25%", "Installing: 100%", "Installing: 110%",
                                             "Installing: 18446744073709551615%"}));
  EXPECT_EQ(state.last_logged, ~std::uint64_t{0});
}

TEST(ReadDeviceFacts, ReadsTheNameAndUdidOrSaysWhichStepFailed) {
  using ambrel::util::read_device_facts;
  struct Case {
    const char* name;
    // Runs on a finished harness to change its replies, whereas `options` edits the settings
    // before the harness is built.
    std::function<void(fakes::DeviceHarness&)> setup;
    std::function<void(fakes::FakeDeviceOptions&)> options;
    const char* message;  // the report's own message; null for success
    bool has_cause;
  };
  auto values = [](std::function<void(plist::Dictionary&)> change) {
    // Captures `change` by copy, since the returned function is called long after this lambda's
    // parameter has gone.
    return [change](fakes::FakeDeviceOptions& o) { change(o.values); };
  };
  // A step that fails on the device carries an underlying cause. A value that arrives with the
  // wrong type has none, because the request itself succeeded.
  const Case cases[] = {
      {"success", nullptr, nullptr, nullptr, false},
      {"no pairing record",
       [](fakes::DeviceHarness& h) { h.mux->set_reply("ReadPairRecord", {{"MessageType", "Result"}, {"Number", 2}}); },
       nullptr, "Failed to get device pairing file", true},
      {"session refused",
       [](fakes::DeviceHarness& h) {
         h.device->set_lockdown_reply("StartSession", {{"Request", "StartSession"}, {"Error", "InvalidHostID"}});
       },
       nullptr, "Failed to start lockdown session", true},
      {"no name", nullptr, values([](plist::Dictionary& v) { v.erase("DeviceName"); }), "Failed to get device name", true},
      {"name not a string", nullptr, values([](plist::Dictionary& v) { v.set("DeviceName", 5); }),
       "Device name is not a string", false},
      {"no UDID", nullptr, values([](plist::Dictionary& v) { v.erase("UniqueDeviceID"); }), "Failed to get device UDID",
       true},
      {"UDID not a string", nullptr, values([](plist::Dictionary& v) { v.set("UniqueDeviceID", Bytes{1}); }),
       "Device UDID is not a string", false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    fakes::FakeDeviceOptions options;
    if (tc.options) tc.options(options);
    // Built anew for each case, so an altered reply or a missing value cannot carry over to the
    // next.
    fakes::DeviceHarness h(options);
    if (tc.setup) tc.setup(h);
    auto provider = h.provider();
    try {
      const auto facts = h.run(read_device_facts(provider));
      // Reached only when nothing was thrown, so a case that expects a message fails here.
      EXPECT_FALSE(tc.message);
      EXPECT_EQ(facts.name, "Test iPhone");
      EXPECT_EQ(facts.udid, "00008030-001A2B3C4D5E802E");
    } catch (const ambrel::Report& report) {
      ASSERT_TRUE(tc.message) << fmt::format("{:#}", report);
      ASSERT_TRUE(report.message());
      EXPECT_EQ(*report.message(), tc.message);
      EXPECT_EQ(report.causes().size(), tc.has_cause ? 1u : 0u) << fmt::format("{:#}", report);
      if (tc.has_cause) {
        // The library's own error must still be found by type in the cause, not merely as text.
        EXPECT_NE(report.causes()[0].find<corrick::CorrickError>(), nullptr);
      }
    }
  }

  // A device that is not there fails at the first step.
  fakes::DeviceHarness h;
  // Uses the harness's own mux address, so the failure comes from the absent device and not from
  // an unreachable mux.
  corrick::UsbmuxdProvider elsewhere(corrick::usbmuxd::UsbmuxdAddress::parse(h.mux->address()), 99, "nobody", 99,
                                     "Corvane");
  try {
    h.run(read_device_facts(elsewhere));
    // Without this, a call that wrongly succeeded would let the test pass, as the only check is in
    // the handler.
    ADD_FAILURE() << "no error";
  } catch (const ambrel::Report& report) {
    // Searching backwards from position 0 can match only at the start, so this is a prefix test;
    // the cause's text after the colon is left open.
    EXPECT_EQ(fmt::format("{:#}", report).rfind("Failed to connect to device lockdown: ", 0), 0u)
        << fmt::format("{:#}", report);
  }
}

}  // namespace
