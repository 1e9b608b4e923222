// The install job end to end in certificate mode: a Halvex IPA zipped at test time (a
// local file, or published on the simulated release server), a .p12 and a profile made
// from a test authority, and the simulated iPhone that receives the upload, installs it
// and opens Halvex's container for the certificate.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <filesystem>
#include <string>
#include <vector>

#include "corvane/jobs/jobs.hpp"
#include "corvane/signing/certificate_mode.hpp"
#include "corvane/signing/sign_and_install.hpp"
#include "platform/plist/value.hpp"
#include "tests/fakes/device_link.hpp"
#include "tests/fakes/fake_release_server.hpp"
#include "tests/fakes/macho_toolchain.hpp"
#include "tests/fakes/profile_maker.hpp"
#include "tests/fakes/short_limits.hpp"
#include "tests/fakes/test_pki.hpp"
#include "tests/support/app_harness.hpp"
#include "tests/support/config_home.hpp"
#include "tests/support/development_pki.hpp"
#include "tests/support/development_profile.hpp"
#include "tests/support/halvex_install.hpp"
#include "tests/support/pkcs12_check.hpp"
#include "tests/support/signature_reader.hpp"
#include "tests/support/worker_harness.hpp"
#include "tests/support/zip_builder.hpp"
#include "tests/support/failure.hpp"
#include "tests/support/secret_text.hpp"
#include "tests/support/short_silence_limits.hpp"

using namespace corvane::jobs;
using namespace corvane::worker;
using corvane::signing::SigningCredentials;
using corvane::signing::InstallRequest;
using corvane::testing::ConfigHome;
using corvane::testing::TempFolder;
using corvane::testing::WorkerHarness;
using platform::plist::Array;
using platform::plist::Dictionary;
using platform::plist::Value;
namespace stdfs = std::filesystem;
using ::testing::HasSubstr;

namespace {

const corvane::testing::DevelopmentPki& pki() { return corvane::testing::development_pki(); }

const std::string& TEAM = corvane::testing::kDevelopmentTeam;
const std::string& UDID = corvane::testing::kDevelopmentPhoneUdid;
const std::string P12_PASSWORD = "p12 secret";
// One value goes into the profile and into what expect_success looks for, so the two can't drift
// apart. As Unix seconds it falls in March 2030.
constexpr std::int64_t EXPIRES = 1'900'000'000;

platform::Bytes profile_bytes() {
  return corvane::testing::signed_development_profile(corvane::testing::development_profile(EXPIRES));
}

using Posted = corvane::testing::InstallPosts;

// Splits the drained messages by kind into progress, logs, finished results and signed records,
// and keeps the sequence of kinds in order, so that a test can check one kind without the others
// in its way.
Posted sort_out(const std::vector<WorkerMessage>& messages) {
  return corvane::testing::sort_install_posts(messages, UDID);
}

using Step = std::pair<std::string, float>;
using Steps = std::vector<Step>;

// The bar from "Preparing Halvex" on: 0.3, signing at 0.545 and 0.675, the upload rising
// to 0.9025, one value per scripted PercentComplete (10 and 60), then the last two steps.
void expect_steps_from_preparing(const Steps& steps) {
  // Three head steps and five tail steps make 8. With fewer, the iterator arithmetic below would
  // leave the vector or count a step twice.
  ASSERT_GE(steps.size(), 8u);
  // The hexadecimal floats give the exact 32-bit values, as the comparison is for equality and not
  // within a tolerance.
  const Steps head{{"Preparing Halvex", 0.3f},
                   {"Signing and installing", 0x1.170a3ep-1f},
                   {"Signing and installing", 0x1.599998p-1f}};
  EXPECT_EQ(Steps(steps.begin(), steps.begin() + 3), head);
  // The first value is bar_at(70), the end of the upload: 0.35 + 0.65 × 0.85 = 0.9025. The next
  // two are bar_at(73) and bar_at(88), from the scripted 10 and 60 percent.
  const Steps tail{{"Signing and installing", 0x1.ce147cp-1f},
                   {"Signing and installing", 0x1.d3126cp-1f},
                   {"Signing and installing", 0x1.ec0830p-1f},
                   {"Giving Halvex its certificate", 1.0f},
                   {"Done", 1.0f}};
  EXPECT_EQ(Steps(steps.end() - 5, steps.end()), tail);
  // Checks the upload steps between head and tail, whose number depends on how many Writes there
  // were. Each is compared with the one before it, so the first is held against the last head
  // step. Equal neighbours are allowed, since a small Write may not reach the next whole
  // percentage. With exactly 8 steps the loop doesn't run.
  for (std::size_t i = 3; i + 5 < steps.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(steps[i].first, "Signing and installing");
    EXPECT_GE(steps[i].second, steps[i - 1].second);
  }
}

// The bar for a whole percentage q of the device install (⌊70 × sent ÷ total⌋ while
// uploading): the raw q / 200 + 0.5, shown as 0.35 + 0.65 × raw, in 32-bit floats with
// the product rounded on its own.
float bar_at(std::uint64_t percent) {
  // For 70 percent this is 70 / 200 + 0.5 = 0.85, and for 0 it is 0.5, which is why the upload
  // starts from 0.675 on the shown bar.
  const float raw = static_cast<float>(percent) / 200.0f + 0.5f;
  // volatile keeps the compiler from fusing the multiplication and the addition into one operation
  // that rounds once. That could change the last bit, and the expected steps are compared exactly.
  const volatile float scaled = 0.65f * raw;
  return 0.35f + scaled;
}

// The bytes of each Write the device received for the staged Halvex, in order.
std::vector<std::uint64_t> staged_writes(const fakes::FakeAfc& afc) {
  std::vector<std::uint64_t> sizes;
  for (const auto& request : afc.requests()) {
    // Only Writes below the staged app folder count, because the expected percentages are worked
    // out from the app's bytes alone.
    if (request.operation == fakes::afc_op::Write && request.path.starts_with("PublicStaging/Halvex.app/")) {
      sizes.push_back(request.payload_size);
    }
  }
  return sizes;
}

// The time in before is taken ahead of the job, for checking the time in the signed record. A test
// that doesn't care about it passes 0.
void expect_success(const Posted& posted, std::uint64_t before) {
  corvane::testing::expect_install_succeeded(posted, "org.tarnwick.halvex", static_cast<std::uint64_t>(EXPIRES),
                                             before);
}

// One simulated iPhone with everything a certificate-mode install needs.
struct CertificateInstall {
  explicit CertificateInstall(bool rozeduvurur = false) {
    // The cache goes below inputs_ and temporary files go to a folder of their own. A downloaded
    // IPA may stay in the cache, while tmp_ must be empty after each job, and that check would
    // fail if the two shared a folder.
    env_.set("XDG_CACHE_HOME", (inputs_.path() / "cache").string()).set("TMPDIR", tmp_.path().string());
    ipa_ = inputs_.path() / "Halvex.ipa";
    corvane::testing::write_halvex_ipa(ipa_, rozeduvurur);
    // The archive holds the developer's key and certificate and the authority's certificate too.
    // Its bytes are kept in p12_bytes_, because the file that ends up in Halvex's container is
    // compared with them byte for byte.
    p12_bytes_ = corvane::testing::make_p12(&pki().developer.key, pki().developer.certificate, {pki().ca.certificate},
                                            P12_PASSWORD);
    corvane::testing::write_bytes(inputs_.path() / "id.p12", p12_bytes_);
    profile_ = profile_bytes();
    corvane::testing::write_bytes(inputs_.path() / "dev.mobileprovision", profile_);
    // Two percentages and then the end of the install. They fill the last 30 of the bar's 100
    // percent: 70 + 0.3 × 10 = 73 and 70 + 0.3 × 60 = 88.
    phone_.installation_proxy->script_install({Dictionary{{"PercentComplete", std::int64_t{10}}, {"Status", "CopyingApplication"}},
                                               Dictionary{{"PercentComplete", std::int64_t{60}}, {"Status", "Installing"}},
                                               Dictionary{{"Status", "Complete"}}});
  }

  // Describes an install of the local IPA. Tests that want the newest release replace both
  // ipa_source and update_url, and a test of a refused .p12 passes another password. The record is
  // empty in each request, so whatever carries over between two installs comes from outside the
  // request.
  InstallRequest request(std::string password = P12_PASSWORD) const {
    return InstallRequest{.record = {},
                          .credentials = {SigningCredentials::Certificate{inputs_.path() / "id.p12",
                                                                          corvane::testing::secret(password),
                                                                          inputs_.path() / "dev.mobileprovision"}},
                          .ipa_source = corvane::settings::IpaSource::local(ipa_),
                          .update_url = "http://127.0.0.1:9/unused"};
  }

  Posted install(InstallRequest r) {
    // The run ends when the job does, so the drain that follows finds everything the job has
    // posted.
    link_.run(job_install(window_.worker(), link_.only_device(), std::move(r)));
    return sort_out(window_.drain());
  }

  // The one installed Halvex: signed by the .p12's certificate under the test authority,
  // the profile embedded, and the user's own .p12 with its password in Halvex's container.
  // Nothing of the preparation is left behind.
  void expect_signed_halvex_with_the_users_certificate() const {
    const auto installed = phone_.installation_proxy->installed();
    // Exactly one install is expected, so this check suits tests that install once. Tests that
    // install repeatedly look at the last entry instead.
    ASSERT_EQ(installed.size(), 1u);
    const auto signature = corvane::testing::expect_signed_halvex(installed[0], "org.tarnwick.halvex");
    EXPECT_EQ(sealwright::testing::cms_chain_error(signature, pki().ca.certificate), "");
    EXPECT_EQ(installed[0].files.at("embedded.mobileprovision"), profile_);

    const auto container = phone_.house_arrest->container("org.tarnwick.halvex");
    // Stops here if the hand-over never opened a container, as the lines below go through the
    // pointer.
    ASSERT_NE(container, nullptr);
    // The container gets the user's file unchanged, not a newly exported archive with the same
    // key.
    EXPECT_EQ(container->tree().file("Library/Corvane/Certificate.p12"), p12_bytes_);
    EXPECT_EQ(corvane::testing::text_of(*container->tree().file("Library/Corvane/CertificatePassword")), P12_PASSWORD);
    EXPECT_TRUE(stdfs::is_empty(tmp_.path()));
  }

  ConfigHome home_;
  corvane::testing::ScopedEnv env_;
  TempFolder inputs_{"cert-install-inputs"};
  TempFolder tmp_{"cert-install-tmp"};
  stdfs::path ipa_;
  platform::Bytes p12_bytes_;
  platform::Bytes profile_;
  // The order of these members matters. phone_ is made from link_, and window_ keeps a pointer to
  // its runtime, so link_ has to be constructed before both and, as members are destroyed in
  // reverse order, outlives both.
  fakes::DeviceLink link_;
  fakes::SimulatedIphone phone_ = link_.add(1, UDID, "Ada", "17.5.1", std::int64_t{26});
  WorkerHarness window_{&link_.rt};
};

}  // namespace

TEST(CertificateInstall, SignsInstallsAndHandsTheCertificateOver) {
  CertificateInstall t;
  const std::uint64_t before = corvane::settings::unix_time_now();
  const Posted posted = t.install(t.request());

  ASSERT_GE(posted.progress.size(), 2u);
  EXPECT_EQ(posted.progress[0], Step("Looking for Halvex", 0.0f));
  // The first step is checked on its own because only what follows it is the same for a local and
  // a downloaded IPA. The shared check starts at "Preparing Halvex".
  expect_steps_from_preparing(Steps(posted.progress.begin() + 1, posted.progress.end()));
  // The first install for a phone makes its UniqueID, which gives this one line. With both
  // validations left on there is nothing else to report.
  EXPECT_EQ(posted.logs, std::vector<std::string>{"Ada: made its UniqueID, kept on this computer"});
  expect_success(posted, before);
  t.expect_signed_halvex_with_the_users_certificate();
}

TEST(CertificateInstall, TakesTheLatestReleaseFromTarnwick) {
  CertificateInstall t;
  fakes::FakeReleaseServer server;
  const std::string ipa = corvane::testing::read_text(t.ipa_);
  server.serve_file("/files/Halvex-2.4.1.ipa", ipa);
  // The announced hash and size are taken from the very bytes the server hands out, so the
  // announcement and the download agree.
  server.set_halvex_release({"2.4.1", "/files/Halvex-2.4.1.ipa", fakes::sha256_hex(ipa), ipa.size(), "notes"});
  InstallRequest request = t.request();
  request.ipa_source = corvane::settings::IpaSource::latest();
  request.update_url = server.halvex_url();
  const std::uint64_t before = corvane::settings::unix_time_now();
  const Posted posted = t.install(std::move(request));

  // Looking, asking, the download rising to 0.3, then the rest of the bar as with a local IPA.
  ASSERT_GE(posted.progress.size(), 4u);
  EXPECT_EQ(Steps(posted.progress.begin(), posted.progress.begin() + 2),
            (Steps{{"Looking for Halvex", 0.0f}, {"Asking Tarnwick for Halvex", 0.05f}}));
  // Starts behind the two steps checked above and stops at the first one that isn't a download,
  // which must be "Preparing Halvex". Each download step has to be strictly higher than the one
  // before, the first of them higher than 0.05.
  std::size_t preparing = 2;
  while (preparing < posted.progress.size() && posted.progress[preparing].first == "Downloading Halvex") {
    SCOPED_TRACE(preparing);
    EXPECT_GT(posted.progress[preparing].second, posted.progress[preparing - 1].second);
    ++preparing;
  }
  // Without this a run that never showed a download would pass the loop above, and the check after
  // it would look at the "Asking" step.
  ASSERT_GT(preparing, 2u) << "no download step";
  EXPECT_EQ(posted.progress[preparing - 1].second, 0.3f);
  expect_steps_from_preparing(Steps(posted.progress.begin() + static_cast<std::ptrdiff_t>(preparing),
                                    posted.progress.end()));
  // order holds the kind of each message as a number, and 3 is the one for HalvexRelease. If the
  // numbering of the message kinds changes, this number has to change with it.
  EXPECT_EQ(std::count(posted.order.begin(), posted.order.end(), std::size_t{3}), 1) << "one HalvexRelease";
  EXPECT_EQ(posted.logs, std::vector<std::string>{"Ada: made its UniqueID, kept on this computer"});
  expect_success(posted, before);
  t.expect_signed_halvex_with_the_users_certificate();

  // Downloaded once, and kept in the cache under its version.
  EXPECT_EQ(server.requests_for("/files/Halvex-2.4.1.ipa").size(), 1u);
  // Compared inside EXPECT_TRUE so that a mismatch doesn't print two whole IPA files into the test
  // output.
  EXPECT_TRUE(corvane::testing::read_text(t.inputs_.path() / "cache/Corvane/Halvex-2.4.1.ipa") == ipa);
}

TEST(CertificateInstall, NamesTurnedOffValidationsAndMakesTheUniqueIdOnce) {
  // One phone and one configuration folder serve all four rows, unlike in the tests that build a
  // fresh set for each case. That is what lets the UniqueID made in the first row turn up again in
  // the others.
  CertificateInstall t;
  struct Case {
    bool trust_store, tss;
    std::vector<std::string> logs;
  };
  // The first row has to stay first: it alone logs that the UniqueID was made. The later rows find
  // it already kept, so their only line is the one about the validations, which names both in a
  // single line when both are off.
  const Case cases[] = {
      {true, true, {"Ada: made its UniqueID, kept on this computer"}},
      {false, true, {"Ada: installing Halvex with TrustStore validation turned off"}},
      {true, false, {"Ada: installing Halvex with TSS validation turned off"}},
      {false, false, {"Ada: installing Halvex with TrustStore and TSS validation turned off"}},
  };
  std::optional<std::vector<std::uint8_t>> unique_id;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.trust_store) + std::to_string(c.tss));
    InstallRequest r = t.request();
    r.trust_store_validation = c.trust_store;
    r.tss_validation = c.tss;
    // The final message is enough here, as this test doesn't look at the bar.
    t.phone_.installation_proxy->script_install({Dictionary{{"Status", "Complete"}}});
    const Posted posted = t.install(std::move(r));
    EXPECT_EQ(posted.logs, c.logs);
    // The simulated phone keeps a list of its installs, so the newest is at the back.
    const auto files = t.phone_.installation_proxy->installed().back().files;
    // Both keys are written each time, also when they are true, so the app never has to fall back
    // on a default for one that is absent.
    EXPECT_EQ(platform::plist::parse_dictionary(files.at("HXBootPolicy.plist")),
              (Dictionary{{"HXTrustStoreValidation", c.trust_store}, {"HXTSSValidation", c.tss}}));
    // The same UniqueID every time.
    if (unique_id) {
      EXPECT_EQ(files.at("UniqueID"), *unique_id);
    }
    // Each row is compared with the one before it, which makes all four equal.
    unique_id = files.at("UniqueID");
  }
}

TEST(CertificateInstall, FailuresEndTheJobWithTheirTextAndAFailedHandOverDoesNot) {
  struct Case {
    const char* what;
    std::function<void(CertificateInstall&, InstallRequest&)> arrange;
    std::string error_start;  // empty: the install succeeds
    std::string log_start;
  };
  const Case cases[] = {
      {"install refused",
       [](CertificateInstall& t, InstallRequest&) {
         // Replaces the successful script from the constructor with a refusal, so the upload goes
         // through and the install itself fails.
         t.phone_.installation_proxy->script_install(
             {Dictionary{{"Error", "APIInternalError"}, {"ErrorDescription", "no room"}}});
       },
       "installing Halvex: ", "Ada: installing Halvex: "},
      {"container refused",
       [](CertificateInstall& t, InstallRequest&) {
         // The container is opened only after the app has been installed. A refusal here therefore
         // can't undo the install, and the job still ends as a success with one more line in the
         // log.
         t.phone_.house_arrest->set_reply(Dictionary{{"Error", "InstallationLookupFailed"}});
       },
       "", "Ada: the signing certificate isn't in Halvex (opening org.tarnwick.halvex's container: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new phone for each case, since the scripted replies of one would otherwise still apply to
    // the next.
    CertificateInstall t;
    InstallRequest r = t.request();
    c.arrange(t, r);
    const Posted posted = t.install(std::move(r));
    ASSERT_EQ(posted.finished.size(), 1u);
    const auto& result = posted.finished[0].result;
    std::vector<std::string> later_logs(posted.logs.begin() + 1, posted.logs.end());  // after the UniqueID line
    ASSERT_EQ(later_logs.size(), 1u);
    EXPECT_TRUE(later_logs[0].starts_with(c.log_start)) << later_logs[0];
    if (c.error_start.empty()) {
      // std::get throws when the result holds the other alternative, so a failure in place of the
      // success text ends the test here.
      EXPECT_EQ(std::get<std::string>(result), "Halvex 2.4.1 is on Ada");
      // The line also tells the user how to finish by hand, since the app is on the phone without
      // its certificate.
      EXPECT_TRUE(later_logs[0].ends_with("); import it in Halvex's recovery (Signing)")) << later_logs[0];
      EXPECT_EQ(posted.signed_records.size(), 1u);
    } else {
      const std::string& error = std::get<Failure>(result).text;
      EXPECT_TRUE(error.starts_with(c.error_start)) << error;
      // The log line is the job's error with the device's name in front, so the text in the window
      // and the text in the log can't differ.
      EXPECT_EQ(later_logs[0], "Ada: " + error);
      // A signed record says that an app is on the phone, so a refused install must not post one.
      EXPECT_TRUE(posted.signed_records.empty());
    }
    // The unpacked and signed copy has to be gone after a failure as well as after a success.
    EXPECT_TRUE(stdfs::is_empty(t.tmp_.path()));
  }
}

// Tarnwick accepts the request and then goes silent: the install job ends with the step's
// error naming the time-out, and the window's job slot is free again, so the device
// timer and the Install buttons come back. The limits are shortened for the test.
TEST(CertificateInstall, ATarnwickThatGoesSilentEndsTheJobAndFreesTheWindow) {
  corvane::testing::use_program_error_hooks();
  // The 400 ms is the silence that the error text checked below has to name, so the two must be
  // changed together.
  const fakes::ShortHttpLimits limits(std::chrono::milliseconds(400), std::chrono::seconds(10));
  struct Case {
    const char* what;
    std::function<void(fakes::FakeReleaseServer&, const std::string& ipa)> arrange;
    std::string log_start;
  };
  const Case cases[] = {
      {"the release information never comes",
       [](fakes::FakeReleaseServer& server, const std::string&) {
         // The request is accepted and no reply follows, so only the client's own limit can end
         // the wait.
         server.server().route("", fakes::FakeReleaseServer::kHalvexPath,
                               [](const fakes::HttpRequestRecord&) { return fakes::FakeHttpResponse::hang(); });
       },
       "Ada: asking for the newest Halvex: error sending request for url ("},
      {"the download stops halfway",
       [](fakes::FakeReleaseServer& server, const std::string& ipa) {
         // Sends the first half, then waits a minute before the second. The pause only has to be
         // much longer than the 400 ms limit: the client gives up during it, and the error comes
         // from reading the body and not from sending the request.
         fakes::ScriptedReply halfway;
         halfway.pieces = {ipa.substr(0, ipa.size() / 2), ipa.substr(ipa.size() / 2)};
         halfway.pause = std::chrono::minutes(1);
         server.serve("/files/Halvex-2.4.1.ipa", halfway);
       },
       "Ada: downloading Halvex: request or response body error for url ("},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    CertificateInstall t;
    fakes::FakeReleaseServer server;
    const std::string ipa = corvane::testing::read_text(t.ipa_);
    // Announced for both rows before arrange runs. The second row needs the announcement to get as
    // far as the download, while the first makes the release path itself hang.
    server.set_halvex_release({"2.4.1", "/files/Halvex-2.4.1.ipa", fakes::sha256_hex(ipa), ipa.size(), "notes"});
    c.arrange(server, ipa);

    // The harness records the installs the window asks for and doesn't run them. The test takes
    // the recorded request and runs the real job with it against the phone and link in t.
    corvane::testing::AppHarness window;
    corvane::settings::Config config;
    config.signing = corvane::settings::SigningMode::Certificate;
    config.p12_path = t.inputs_.path() / "id.p12";
    config.profile_path = t.inputs_.path() / "dev.mobileprovision";
    config.update_url = server.halvex_url();
    window.write_config(config);
    window.create();
    // The listing the window started when it opened has ended.
    window.deliver(WorkerMessage{WorkerMessage::Devices{std::vector<corvane::device::Device>{}}});
    window.app->p12_password = corvane::testing::secret(P12_PASSWORD);  // typed in this run, as the install needs it
    window.app->start_install(t.link_.only_device(), false);
    ASSERT_TRUE(window.app->job);
    // Exactly one request must be there, because element 0 is moved from below.
    ASSERT_EQ(window.jobs->installs.size(), 1u);

    // The job the window asked for, run for real with the window's own worker.
    t.link_.run(job_install(window.app->worker, t.link_.only_device(), std::move(window.jobs->installs[0].request)));
    // The job's messages wait in the window's queue until they are drained. Only then are the slot
    // freed and the failure and its log line set.
    window.app->drain_messages();

    EXPECT_FALSE(window.app->job);
    ASSERT_TRUE(window.app->last_failure);
    const std::string& line = window.app->activity_log.back();
    EXPECT_TRUE(line.starts_with(c.log_start)) << line;
    EXPECT_THAT(line, HasSubstr("timed out: no data for 400 ms"));
    // Earlier listings are dropped from the record, so the count below covers only what the timer
    // starts. After 15 seconds it must start exactly one listing, which it does only if no job
    // holds the slot.
    window.jobs->started.clear();
    window.clock->advance(std::chrono::seconds(15));
    window.app->run_timers();
    EXPECT_EQ(std::count(window.jobs->started.begin(), window.jobs->started.end(), "list_devices"), 1);
  }
}

namespace {

// Starts the install the window asks for and runs that job for real with the window's own
// worker.
void run_window_install(CertificateInstall& t, corvane::testing::AppHarness& window) {
  // A test calls this twice on the same window. Clearing first makes element 0 the request of this
  // call and not that of an earlier one.
  window.jobs->installs.clear();
  window.app->start_install(t.link_.only_device(), false);
  EXPECT_TRUE(window.app->job);
  // With no request recorded there is nothing to run, and reading element 0 would go past the end.
  if (window.jobs->installs.size() != 1) {
    ADD_FAILURE() << "the window started no install";
    return;
  }
  t.link_.run(job_install(window.app->worker, t.link_.only_device(), std::move(window.jobs->installs[0].request)));
  window.app->drain_messages();
}

}  // namespace

// The device goes silent at one of its steps: the install job ends with that step's error,
// "the device stopped answering", long before the real limits (a minute and more) could
// run out; the window's job slot is free, and the next install on the device, answering
// again, succeeds. A hand-over that goes silent costs only its line. The limits are
// shortened for the test.
TEST(CertificateInstall, ADeviceThatStopsAnsweringEndsTheJobAndTheNextInstallSucceeds) {
  using fakes::AfcFault;
  corvane::testing::use_program_error_hooks();
  const corvane::testing::ShortSilenceLimits limits;
  // Builds a fault that leaves one kind of AFC operation unanswered. The upload row adds after(1),
  // so the first Write is answered and the silence falls in the middle of the upload.
  const auto silent_on = [](std::uint64_t operation) { return AfcFault::of(AfcFault::Kind::Silent).on(operation); };
  // silence sets up the fault before the first install and heal takes it away before the second.
  // fails tells whether the silence ends the job or, as for the hand-over, costs only a log line.
  struct Case {
    const char* what;
    std::function<void(CertificateInstall&)> silence, heal;
    std::string log_start;  // of the line naming the silence
    bool fails;
  };
  const Case cases[] = {
      {"an AFC Write mid-upload",
       [&](CertificateInstall& t) { t.phone_.afc->add_fault(silent_on(fakes::afc_op::Write).after(1)); },
       [](CertificateInstall& t) { t.phone_.afc->clear_faults(); }, "Ada: installing Halvex: ", true},
      {"an AFC open", [&](CertificateInstall& t) { t.phone_.afc->add_fault(silent_on(fakes::afc_op::FileOpen)); },
       [](CertificateInstall& t) { t.phone_.afc->clear_faults(); }, "Ada: installing Halvex: ", true},
      {"lockdown's StartService", [](CertificateInstall& t) { t.phone_.device->stop_answering("StartService", "com.apple.afc"); },
       [](CertificateInstall& t) { t.phone_.device->answer_again(); }, "Ada: installing Halvex: ", true},
      {"installation_proxy after a progress message",
       [](CertificateInstall& t) {
         // The script has one progress message and no "Complete", so the job is left waiting for a
         // next message after it has already seen the install begin.
         t.phone_.installation_proxy->script_install({Dictionary{{"PercentComplete", std::int64_t{40}}, {"Status", "Installing"}}});
       },
       [](CertificateInstall& t) { t.phone_.installation_proxy->script_install({Dictionary{{"Status", "Complete"}}}); },
       "Ada: installing Halvex: ", true},
      {"the hand-over's write",
       [&](CertificateInstall& t) {
         // The container is added ahead of the install, because the fault needs a container to sit
         // on before the hand-over opens it.
         t.phone_.house_arrest->add_container("org.tarnwick.halvex")->add_fault(silent_on(fakes::afc_op::Write));
       },
       [](CertificateInstall& t) { t.phone_.house_arrest->container("org.tarnwick.halvex")->clear_faults(); },
       "Ada: the signing certificate isn't in Halvex (", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    CertificateInstall t;
    corvane::testing::AppHarness window;
    corvane::settings::Config config;
    config.signing = corvane::settings::SigningMode::Certificate;
    config.p12_path = t.inputs_.path() / "id.p12";
    config.profile_path = t.inputs_.path() / "dev.mobileprovision";
    config.ipa_source = corvane::settings::IpaSource::local(t.ipa_);
    window.write_config(config);
    window.runtime = &t.link_.rt;  // the install's progress forwarder runs there
    window.create();
    window.app->p12_password = corvane::testing::secret(P12_PASSWORD);
    // Silenced only after the window is ready, so the fault meets the install's own steps.
    c.silence(t);

    run_window_install(t, window);
    EXPECT_FALSE(window.app->job);
    EXPECT_EQ(window.app->last_failure.has_value(), c.fails);
    // Searched by its start and not taken from the back of the log: in the hand-over row the
    // success line comes after it.
    const auto line = std::find_if(window.app->activity_log.begin(), window.app->activity_log.end(),
                                   [&](const std::string& l) { return l.starts_with(c.log_start); });
    ASSERT_NE(line, window.app->activity_log.end()) << ::testing::PrintToString(window.app->activity_log);
    EXPECT_THAT(*line, ::testing::HasSubstr(": device socket io failed: the device stopped answering"));
    if (c.fails) {
      // Cuts off the five characters of "Ada: ", so the failure shown in the window must be the
      // log line without the device's name.
      EXPECT_EQ(window.app->last_failure->text, line->substr(5));
    }

    c.heal(t);
    run_window_install(t, window);
    EXPECT_FALSE(window.app->job);
    // The second install has to clear the failure left by the first, not just add a success line
    // after it.
    EXPECT_FALSE(window.app->last_failure);
    EXPECT_EQ(window.app->activity_log.back(), "Halvex 2.4.1 is on Ada");
    const auto installed = t.phone_.installation_proxy->installed();
    // In the failing rows only the second install reached the phone. In the hand-over row the
    // first one was completed too, so there are two.
    ASSERT_EQ(installed.size(), c.fails ? 1u : 2u);
    corvane::testing::expect_signed_halvex(installed.back(), "org.tarnwick.halvex");
    // For the hand-over row this shows that the second job delivers the certificate which the
    // first could not write.
    EXPECT_EQ(t.phone_.house_arrest->container("org.tarnwick.halvex")->tree().file("Library/Corvane/Certificate.p12"),
              t.p12_bytes_);
  }
}

TEST(CertificateInstall, TheBarMovesWithEveryPieceTheDeviceReceivesThenWithItsPercentages) {
  CertificateInstall t;
  const Posted posted = t.install(t.request());
  ASSERT_EQ(posted.finished.size(), 1u);
  // A failed install would have fewer steps, and comparing the bars would then hide the real
  // reason.
  ASSERT_TRUE(std::holds_alternative<std::string>(posted.finished[0].result));

  // Every Write moves the bar to ⌊70 × received so far ÷ all⌋; then 10 and 60 percent
  // installed give ⌊73⌋ and ⌊88⌋.
  const std::vector<std::uint64_t> writes = staged_writes(*t.phone_.afc);
  ASSERT_GE(writes.size(), 5u) << "one Write for each non-empty file";
  std::uint64_t total = 0;
  // The total has to be known before the first percentage can be worked out, hence one pass for
  // the sum and a second for the steps.
  for (const std::uint64_t n : writes) total += n;
  Steps expected{{"Looking for Halvex", 0.0f},
                 {"Preparing Halvex", 0.3f},
                 {"Signing and installing", 0x1.170a3ep-1f},
                 {"Signing and installing", 0x1.599998p-1f}};
  std::uint64_t sent = 0;
  for (const std::uint64_t n : writes) {
    sent += n;
    // The cast cuts off the fraction, which for positive numbers is rounding down. With 500 of
    // 1000 bytes sent this gives 35, and bar_at(35) is 0.35 + 0.65 × 0.675, about 0.789. The
    // division comes first and is done in doubles; another order could round differently and land
    // one percent off near a whole number.
    const auto percent = static_cast<std::uint64_t>(static_cast<double>(sent) / static_cast<double>(total) * 70.0);
    // One step for each Write, even when the percentage hasn't changed, so repeated values belong
    // in the expected list.
    expected.emplace_back("Signing and installing", bar_at(percent));
  }
  expected.emplace_back("Signing and installing", bar_at(73));
  expected.emplace_back("Signing and installing", bar_at(88));
  expected.emplace_back("Giving Halvex its certificate", 1.0f);
  expected.emplace_back("Done", 1.0f);
  EXPECT_EQ(posted.progress, expected);
  // Ties bar_at to the constant written out in expect_steps_from_preparing, so that a mistake in
  // the formula here can't go unnoticed.
  EXPECT_EQ(bar_at(70), 0x1.ce147cp-1f);
}

TEST(CertificateInstall, SignsRozeDuvururUnderItsOwnIdentifierWithTheSameProfile) {
  // The argument adds the RozeDuvurur extension to the IPA. The main app has to pass the same
  // checks as it does without the extension.
  CertificateInstall t(true);
  const Posted posted = t.install(t.request());
  expect_success(posted, 0);
  t.expect_signed_halvex_with_the_users_certificate();

  const auto installed = t.phone_.installation_proxy->installed();
  ASSERT_EQ(installed.size(), 1u);
  const auto& files = installed[0].files;
  std::vector<std::string> extension_files;
  for (const auto& [name, bytes] : files) {
    if (name.starts_with("PlugIns/")) extension_files.push_back(name);
  }
  const std::string folder = "PlugIns/RozeDuvurur.appex/";
  // The whole list is compared, so a file left over or missing in PlugIns fails the test. The
  // names stand in byte order, with capitals before the underscore and the underscore before small
  // letters.
  ASSERT_EQ(extension_files, (std::vector<std::string>{folder + "Info.plist", folder + "RozeDuvurur",
                                                       folder + "_CodeSignature/CodeResources",
                                                       folder + "embedded.mobileprovision"}));
  // "bplist00" opens a binary property list, so the rewritten Info.plist must be in binary form
  // and not XML.
  EXPECT_TRUE(corvane::testing::text_of(files.at(folder + "Info.plist")).starts_with("bplist00"));
  const Dictionary info = platform::plist::parse_dictionary(files.at(folder + "Info.plist"));
  // The extension's identifier is the app's own with ".RozeDuvurur" after it; iOS requires an
  // extension's identifier to begin with that of its app.
  EXPECT_EQ(*info.get_string("CFBundleIdentifier"), "org.tarnwick.halvex.RozeDuvurur");
  EXPECT_EQ(files.at(folder + "embedded.mobileprovision"), t.profile_);

  // Each executable carries the profile's entitlements with its own application-identifier.
  const auto extension = sealwright::testing::check_signed_image(
      files.at(folder + "RozeDuvurur"), files.at(folder + "Info.plist"), files.at(folder + "_CodeSignature/CodeResources"));
  EXPECT_EQ(sealwright::testing::cms_chain_error(extension, pki().ca.certificate), "");
  // The extension must not carry the main app's application-identifier. Each one is the team, a
  // dot and the bundle's own identifier, and the main executable is checked the same way below.
  EXPECT_EQ(sealwright::testing::entitlements_of(extension),
            (Dictionary{{"application-identifier", TEAM + ".org.tarnwick.halvex.RozeDuvurur"}, {"get-task-allow", true}}));
  const auto main = sealwright::testing::check_signed_image(files.at("Halvex"), files.at("Info.plist"),
                                                            files.at("_CodeSignature/CodeResources"));
  EXPECT_EQ(sealwright::testing::entitlements_of(main),
            (Dictionary{{"application-identifier", TEAM + ".org.tarnwick.halvex"}, {"get-task-allow", true}}));
}

TEST(CertificateInstall, AWrongPasswordFailsBeforeTheIpaIsLookedForOrFetched) {
  CertificateInstall t;
  fakes::FakeReleaseServer server;
  InstallRequest request = t.request("wrong");
  // Asks for the newest release on purpose: a lookup made too early would then show up in the
  // server's list of requests, which a local IPA couldn't reveal.
  request.ipa_source = corvane::settings::IpaSource::latest();
  request.update_url = server.halvex_url();
  const Posted posted = t.install(std::move(request));

  ASSERT_EQ(posted.finished.size(), 1u);
  // get_if gives null when the job ended in success, and the assertion turns that into a plain
  // test failure before the text is read.
  const auto* failure = std::get_if<Failure>(&posted.finished[0].result);
  ASSERT_NE(failure, nullptr);
  EXPECT_TRUE(failure->text.starts_with("couldn't open the .p12 (wrong password?): ")) << failure->text;
  // Nothing was looked up, asked for, made or posted on the bar before the refusal.
  EXPECT_EQ(posted.logs, std::vector<std::string>{"Ada: " + failure->text});
  EXPECT_TRUE(posted.progress.empty());
  EXPECT_TRUE(server.requests().empty());
  // The phone's installation service wasn't contacted, so a wrong password can't leave a
  // half-finished install behind.
  EXPECT_TRUE(t.phone_.installation_proxy->requests().empty());
  EXPECT_TRUE(stdfs::is_empty(t.tmp_.path()));
}
