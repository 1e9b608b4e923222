// The window's background jobs against the simulated usbmuxd, iPhones and release server:
// what each posts, and that a failure becomes a message instead of escaping.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "corvane/jobs/jobs.hpp"
#include "corvane/settings/unique_ids.hpp"
#include "corvane/update/version.hpp"
#include "platform/log/log.hpp"
#include "tests/fakes/device_link.hpp"
#include "tests/fakes/fake_release_server.hpp"
#include "tests/support/config_home.hpp"
#include "tests/support/worker_harness.hpp"

using namespace corvane::jobs;
using namespace corvane::worker;
using corvane::device::AppInstallation;
using corvane::testing::ConfigHome;
using corvane::testing::WorkerHarness;
using fakes::DeviceLink;
using fakes::FakeReleaseServer;
using fakes::ScriptedReply;
using platform::log::Level;
using platform::plist::Dictionary;

namespace {

// The one message posted, which must be of this kind (a copy: the drained list is gone).
template <class Kind>
Kind only(const std::vector<WorkerMessage>& posted) {
  // None and several both throw, and std::get throws when the kind is another. A test that calls
  // this therefore also proves that nothing else was posted.
  if (posted.size() != 1) throw std::runtime_error("expected one message, got " + std::to_string(posted.size()));
  return std::get<Kind>(posted[0].kind);
}

// The version sits under the key from which the job fills AppInstallation, so the numbers in the
// case table can be compared directly.
fakes::FakeApp app(std::string id, std::string version) {
  return fakes::FakeApp{std::move(id), "User", Dictionary{{"CFBundleShortVersionString", std::move(version)}}};
}

// The sink may also catch lines logged under other targets; these must not upset the counts in the
// tests.
std::vector<platform::log::Record> worker_records(const platform::log::CaptureSink& sink) {
  std::vector<platform::log::Record> out;
  for (auto& r : sink.records())
    if (r.target == "corvane::worker") out.push_back(r);
  return out;
}

}  // namespace

// ---- device list ------------------------------------------------------------------------

TEST(DeviceListJob, PostsTheDevicesOrTheWholeFailure) {
  {
    DeviceLink link;
    link.add(1, "UDID-A", "Ada");
    WorkerHarness window;
    link.run(job_list_devices(window.worker(), corvane::settings::Config{}));
    const auto devices = std::get<std::vector<corvane::device::Device>>(only<WorkerMessage::Devices>(window.drain()).result);
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices[0].udid, "UDID-A");
    EXPECT_EQ(devices[0].name, "Ada");
  }
  {
    // An unreachable usbmuxd is no failure: nothing is attached.
    DeviceLink link;
    // Nothing exists at this path in the link's own folder, so connecting fails. It is assigned
    // after link has been built and before the job runs.
    corrick::usbmuxd::detail::default_socket_path = (link.dir.path() / "absent").string();
    WorkerHarness window;
    link.run(job_list_devices(window.worker(), corvane::settings::Config{}));
    const auto result = only<WorkerMessage::Devices>(window.drain()).result;
    ASSERT_TRUE(std::holds_alternative<std::vector<corvane::device::Device>>(result));
    EXPECT_TRUE(std::get<std::vector<corvane::device::Device>>(result).empty());
  }
  {
    DeviceLink link;
    // Four bytes that are no valid answer. The connection works and the failure comes from reading
    // the reply, which the job has to catch and post with its own phrase in front.
    link.mux->set_raw_reply("ListDevices", fakes::Bytes{'n', 'o', 'p', 'e'});
    WorkerHarness window;
    EXPECT_NO_THROW(link.run(job_list_devices(window.worker(), corvane::settings::Config{})));
    const auto failure = std::get<Failure>(only<WorkerMessage::Devices>(window.drain()).result);
    EXPECT_TRUE(failure.text.starts_with("asking usbmuxd for devices: ")) << failure.text;
  }
}

// ---- installed Halvex -------------------------------------------------------------------

TEST(InstalledAppJob, ReportsTheInstalledCopyAndWhetherTheUniqueIdIsMissing) {
  const std::string team_halvex = "org.tarnwick.halvex.ABCDE12345";
  struct Case {
    const char* what;
    std::vector<fakes::FakeApp> apps;
    // The identifier handed to the job as its third argument. When both copies are on the phone,
    // it decides which one is reported.
    std::optional<std::string> recorded;
    bool unique_id_saved;
    std::optional<AppInstallation> expected;
  };
  // The app and the UniqueID are independent, so the table has an installed app with and without a
  // saved UniqueID, and the same for no app. In the last case both copies are there and version
  // "2" must win over "1".
  const Case cases[] = {
      {"installed, UniqueID saved", {app("org.tarnwick.halvex", "2.1")}, std::nullopt, true,
       AppInstallation{"org.tarnwick.halvex", "2.1"}},
      {"not installed, UniqueID missing", {app("com.example.other", "1.0")}, std::nullopt, false, std::nullopt},
      {"not installed, UniqueID saved", {}, std::nullopt, true, std::nullopt},
      {"the recorded copy first", {app("org.tarnwick.halvex", "1"), app(team_halvex, "2")}, team_halvex, false,
       AppInstallation{team_halvex, "2"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh home for each case: the first one saves a UniqueID for 26, and the second expects it
    // to be missing.
    ConfigHome home;
    DeviceLink link;
    // The 26 is the number under which this phone's UniqueID is looked up, the same one that is
    // passed to unique_id_get_or_create below.
    auto phone = link.add(1, "UDID-1", "Ada", "17.5.1", std::int64_t{26});
    for (const auto& a : c.apps) phone.installation_proxy->add_app(a);
    // Another device's UniqueID must not count for this one.
    link.run(corvane::settings::unique_id_get_or_create(27));
    if (c.unique_id_saved) link.run(corvane::settings::unique_id_get_or_create(26));
    const auto device = link.only_device();

    WorkerHarness window;
    link.run(job_check_installed_app(window.worker(), device, c.recorded));
    // Both findings have to arrive in a single message, since only() refuses two.
    const auto installed = only<WorkerMessage::InstalledApp>(window.drain());
    EXPECT_EQ(installed.device_id, "UDID-1");
    EXPECT_EQ(installed.app, c.expected);
    EXPECT_EQ(installed.unique_id_missing, !c.unique_id_saved);
  }
}

TEST(InstalledAppJob, AFailedLookupPostsOnlyALogLineWithTheDeviceName) {
  ConfigHome home;
  DeviceLink link;
  // The reply says "Complete" but has no LookupResult, so the lookup fails on its content and not
  // on the connection.
  link.add(1, "UDID-1", "Ada").installation_proxy->set_reply("Lookup", Dictionary{{"Status", "Complete"}});
  const auto device = link.only_device();
  WorkerHarness window;
  EXPECT_NO_THROW(link.run(job_check_installed_app(window.worker(), device, std::nullopt)));
  // Asking for a single Log message also proves that no InstalledApp message went out, which would
  // have read as "not installed".
  EXPECT_EQ(only<WorkerMessage::Log>(window.drain()).text,
            "Ada: listing installed apps: unexpected response from device: missing LookupResult dictionary in "
            "response");
}

// ---- release server ---------------------------------------------------------------------

class ReleaseJobTest : public ::testing::Test {
 protected:
  // The deadline turns a job that never finishes into a failure instead of a hanging test run.
  void run(Task<void> job) { fakes::run_with_deadline(rt_, std::move(job)); }

  // Declared first and so destroyed last, after the window and the server.
  platform::async::Runtime rt_{2, 1};
  FakeReleaseServer server_;
  WorkerHarness window_;
};

TEST_F(ReleaseJobTest, TheReleaseJobPostsTheReleaseOrItsFailure) {
  // 64 characters, the length of a SHA-256 digest in hex.
  const std::string digest(64, 'a');
  server_.set_halvex_release({.version = "2.0", .url = "Halvex-2.0.ipa", .sha256 = digest, .size = 10, .notes = "n"});
  run(job_fetch_halvex_release(window_.worker(), server_.halvex_url()));
  const auto release = std::get<corvane::settings::Release>(only<WorkerMessage::HalvexRelease>(window_.drain()).result);
  EXPECT_EQ(release.version, "2.0");
  // The release was set with a bare file name and must come back as a full address in the folder
  // of the release document.
  EXPECT_EQ(release.url, server_.base_url() + "/api/v1/halvex/Halvex-2.0.ipa");
  EXPECT_EQ(release.sha256, digest);

  // The answer is now an error for the same path. The first message has already been drained, so
  // the failure is again the only one, and its text gives the status but not the body "down".
  server_.serve(FakeReleaseServer::kHalvexPath, ScriptedReply::body(500, "down"));
  EXPECT_NO_THROW(run(job_fetch_halvex_release(window_.worker(), server_.halvex_url())));
  EXPECT_EQ(std::get<Failure>(only<WorkerMessage::HalvexRelease>(window_.drain()).result).text,
            server_.halvex_url() + " answered 500 Internal Server Error");
}

TEST_F(ReleaseJobTest, TheUpdateJobPostsOnlyANewerCorvaneAndKeepsFailuresToADebugLine) {
  // The offered versions are listed by platform, so the entry must carry the key of the build
  // under test to be found.
  const std::string key(corvane::update::PLATFORM_KEY);
  const std::string page = "https://tarnwick.example/corvane/get";
  // The job is given the Halvex address but asks for the Corvane document on the same server. The
  // expected log line is built from this second address.
  const std::string query = server_.base_url() + FakeReleaseServer::kCorvanePath;
  struct Case {
    const char* what;
    std::optional<ScriptedReply> reply;  // none: a document offering `version`
    std::string version;
    bool announced;
    std::optional<std::string> debug_line;
  };
  // The equal case takes its version from CORVANE_VERSION, so it stays equal when that number
  // changes. "99.0" counts as newer only as long as the program's own version is below it.
  const Case cases[] = {
      {"newer", std::nullopt, "99.0", true, std::nullopt},
      {"equal", std::nullopt, std::string(corvane::update::CORVANE_VERSION), false, std::nullopt},
      {"404: nothing to say", ScriptedReply::body(404, ""), "", false, std::nullopt},
      {"500", ScriptedReply::body(500, ""), "", false,
       "checking for a newer Corvane: " + query + " answered 500 Internal Server Error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The cases share one server, so each has to set its own answer before the job runs.
    if (c.reply) server_.serve(FakeReleaseServer::kCorvanePath, *c.reply);
    else server_.set_corvane_latest(page, {{key, c.version}});
    // Set up before the job and at Debug, the level of the line that is expected. A new sink for
    // each case keeps the counts apart.
    platform::log::CaptureSink sink(Level::Debug);
    EXPECT_NO_THROW(run(job_check_corvane_update(window_.worker(), server_.halvex_url())));
    auto posted = window_.drain();
    if (c.announced) {
      const auto update = only<WorkerMessage::CorvaneUpdate>(posted);
      EXPECT_EQ(update.version, c.version);
      EXPECT_EQ(update.page, page);
    } else {
      // Holds for the 500 answer too: a failed check must not reach the window.
      EXPECT_TRUE(posted.empty());
    }
    // This tells 404 from 500: the first leaves no record at all, the second exactly one.
    auto records = worker_records(sink);
    if (c.debug_line) {
      ASSERT_EQ(records.size(), 1u);
      EXPECT_EQ(records[0].level, Level::Debug);
      EXPECT_EQ(records[0].text, *c.debug_line);
    } else {
      EXPECT_TRUE(records.empty());
    }
  }
}

