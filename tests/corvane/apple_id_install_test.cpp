// The install job end to end with the signed-in Apple ID: the real sign-in against the
// simulated Apple services and anisette server, then the sideload pipeline against the
// simulated developer services (device registration, the development certificate, app
// IDs, profiles), its signing key in the test keychain, and the simulated iPhone that
// receives Halvex and the certificate exported for it.
#include <gtest/gtest.h>

#include <openssl/x509.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "ambrel/util/keyring_storage.hpp"
#include "corvane/jobs/jobs.hpp"
#include "corvane/signing/sign_and_install.hpp"
#include "platform/async/runtime.hpp"
#include "platform/log/log.hpp"
#include "platform/plist/value.hpp"
#include "tests/fakes/device_link.hpp"
#include "tests/fakes/secret_service.hpp"
#include "tests/support/config_home.hpp"
#include "tests/support/halvex_install.hpp"
#include "tests/support/pkcs12_check.hpp"
#include "tests/support/sideloader_fixture.hpp"
#include "tests/support/signature_reader.hpp"
#include "tests/support/simulated_apple_id.hpp"
#include "tests/support/worker_harness.hpp"
#include "tests/support/secret_text.hpp"
#include "tests/support/short_silence_limits.hpp"

using namespace corvane::jobs;
using namespace corvane::worker;
using corvane::signing::InstallRequest;
using corvane::worker::SignedInAccount;
using corvane::signing::SigningCredentials;
using corvane::testing::InstallPosts;
using corvane::testing::TempFolder;
namespace stdfs = std::filesystem;

namespace {

// The Apple ID whose signing key the pipeline files under kSideloadKeyName.
constexpr const char* kUser = corvane::testing::kSideloadAppleId;
constexpr const char* kPassword = "correct horse";
const std::string UDID = "00008030-001a2b3c4d5e802e";
const std::string PAID_TEAM = "TEAM000001";
const std::string PERSONAL_TEAM = "TEAM000002";
constexpr std::int64_t PROFILE_EXPIRES = 2'000'000'000;
constexpr auto kLimit = std::chrono::seconds(120);  // TLS, RSA and signing on a busy machine

using Step = std::pair<std::string, float>;
using Steps = std::vector<Step>;

// Looking, preparing, the six steps of signing at 0.35 + 0.65 x for x = 0.1, 0.15, 0.2,
// 0.3, 0.4, 0.5 in 32-bit floats (the last rounds to 0x1.599998p-1, just under 0.675),
// then the bar stays until the hand-over: the pipeline's upload and install only log.
const Steps kAppleIdSteps{{"Looking for Halvex", 0.0f},
                          {"Preparing Halvex", 0.3f},
                          {"Signing and installing", 0.415f},
                          {"Signing and installing", 0.4475f},
                          {"Signing and installing", 0.48f},
                          {"Signing and installing", 0x1.170a3ep-1f},
                          {"Signing and installing", 0.61f},
                          {"Signing and installing", 0x1.599998p-1f},
                          {"Giving Halvex its certificate", 1.0f},
                          {"Done", 1.0f}};

class AppleIdInstall : public ::testing::Test {
 protected:
  AppleIdInstall() {
    env_.set("XDG_CACHE_HOME", (inputs_.path() / "cache").string()).set("TMPDIR", tmp_.path().string());
    ipa_ = inputs_.path() / "Halvex.ipa";
    corvane::testing::write_halvex_ipa(ipa_);
    apple_.sign_up(kUser, kPassword);
    apple_.dev.add_team(fakes::FakeTeam::personal(PERSONAL_TEAM));
    apple_.dev.set_profile_expiration(fakes::ProfileExpiration::at(PROFILE_EXPIRES));
    // Each install makes Halvex's container, then runs what the test arranged for that moment.
    auto house = phone_.house_arrest;
    phone_.installation_proxy->on_installed(
        [house, after = after_install_](const fakes::InstalledPackage&, const std::optional<std::string>& bundle_id) {
          if (bundle_id) house->add_container(*bundle_id);
          if (*after) (*after)();
        });
  }

  // The window's sign-in, with the team saved in the settings.
  SignedInAccount sign_in(const std::string& team_id) {
    SignInJob job{kUser, corvane::testing::secret(kPassword), apple_.anisette.url(), team_id, true};
    link_.run(job_sign_in(window_.worker(), std::move(job), apple_.sign_in_options()));
    const auto posted = window_.drain();
    if (posted.size() != 2) throw std::runtime_error("the sign-in posted " + std::to_string(posted.size()));
    auto& result = std::get<WorkerMessage::SignedIn>(posted[1].kind).result;
    if (auto* failure = std::get_if<Failure>(&result)) throw std::runtime_error(failure->text);
    return std::get<SignedInAccount>(result);
  }

  InstallRequest request(SignedInAccount account) const {
    return InstallRequest{.record = {},
                          .credentials = {SigningCredentials::AppleId{std::move(account)}},
                          .ipa_source = corvane::settings::IpaSource::local(ipa_),
                          .update_url = "http://127.0.0.1:9/unused"};
  }

  // Runs the install job while `answer` plays the window's part for each question it puts.
  InstallPosts install(SignedInAccount account,
                       const std::function<void(PromptRequest&)>& answer = [](PromptRequest&) {
                         ADD_FAILURE() << "an unexpected question";
                       }) {
    auto job = platform::async::spawn_future(link_.rt,
                                             job_install(window_.worker(), link_.only_device(), request(account)));
    const auto until = std::chrono::steady_clock::now() + kLimit;
    while (job.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready) {
      if (std::chrono::steady_clock::now() > until) throw fakes::DeadlineExceeded();
      if (auto prompt = window_.prompts->try_receive()) answer(*prompt);
    }
    job.get();
    EXPECT_FALSE(window_.prompts->try_receive().has_value());
    EXPECT_TRUE(apple_.dev.protocol_errors().empty());
    return corvane::testing::sort_install_posts(window_.drain(), UDID);
  }

  const fakes::InstalledPackage& last_installed() {
    installed_ = phone_.installation_proxy->installed();
    if (installed_.empty()) throw std::runtime_error("nothing installed");
    return installed_.back();
  }

  corvane::testing::ConfigHome home_;
  corvane::testing::ScopedEnv env_;
  TempFolder inputs_{"apple-id-install-inputs"};
  TempFolder tmp_{"apple-id-install-tmp"};
  stdfs::path ipa_;
  std::shared_ptr<std::function<void()>> after_install_ = std::make_shared<std::function<void()>>();
  std::vector<fakes::InstalledPackage> installed_;
  corvane::testing::SimulatedAppleId apple_;
  fakes::DeviceLink link_;
  fakes::SimulatedIphone phone_ = link_.add(1, UDID, "Ada", "17.5.1", std::int64_t{26});
  corvane::testing::WorkerHarness window_{&link_.rt};
};

}  // namespace

TEST_F(AppleIdInstall, SignsInInstallsAfterARevocationAndHandsTheNewCertificateOver) {
  SKIP_WITHOUT_TEST_SECRET_SERVICE();
  // The team's only certificate slot is taken by another machine's certificate.
  apple_.dev.set_certificate_limit(1);
  const fakes::FakeCertificate other = apple_.dev.add_certificate(PAID_TEAM, fakes::shared_rsa_key(), fakes::CertificatePreset{});
  const SignedInAccount account = sign_in(PAID_TEAM);
  EXPECT_EQ(account.team.team_id, PAID_TEAM);

  std::vector<PromptRequest::CertificateRow> offered;
  const std::uint64_t before = corvane::settings::unix_time_now();
  const InstallPosts posted = install(account, [&](PromptRequest& prompt) {
    auto& question = std::get<PromptRequest::RevokeCertificates>(prompt.kind);
    offered = question.certificates;
    question.reply.send(std::vector<std::string>{other.serial_number});
  });

  // The question named the other machine's certificate; it was revoked, then one made for
  // this machine.
  ASSERT_EQ(offered.size(), 1u);
  EXPECT_EQ(offered[0].serial_number, other.serial_number);
  EXPECT_EQ(offered[0].label, "iOS Development: Corvane Tester on other machine");
  const auto changes = apple_.dev.changes(PAID_TEAM);
  const auto revoked = std::find(changes.begin(), changes.end(), "revokeDevelopmentCert " + other.serial_number);
  ASSERT_NE(revoked, changes.end());
  EXPECT_NE(std::find(revoked, changes.end(), "submitDevelopmentCSR Corvane"), changes.end());
  const auto certificates = apple_.dev.certificates(PAID_TEAM);
  ASSERT_EQ(certificates.size(), 1u);
  EXPECT_EQ(certificates[0].machine_name, "Corvane");

  // The bar, the log, the record and the end.
  EXPECT_EQ(posted.progress, kAppleIdSteps);
  EXPECT_EQ(posted.logs, std::vector<std::string>{"Ada: made its UniqueID, kept on this computer"});
  corvane::testing::expect_install_succeeded(posted, "org.tarnwick.halvex.TEAM000001",
                                             static_cast<std::uint64_t>(PROFILE_EXPIRES), before);
  EXPECT_EQ(posted.finished.at(0).device_id, UDID);

  // The device holds Halvex signed by the new certificate under the test root.
  const auto signature = corvane::testing::expect_signed_halvex(last_installed(), "org.tarnwick.halvex.TEAM000001");
  EXPECT_EQ(sealwright::testing::cms_chain_error(signature, apple_.dev.root().certificate), "");

  // Its container holds that certificate with the keychain's key, under a fresh
  // 24-character password from the unambiguous alphabet.
  const auto container = phone_.house_arrest->container("org.tarnwick.halvex.TEAM000001");
  ASSERT_NE(container, nullptr);
  const auto p12 = container->tree().file("Library/Corvane/Certificate.p12");
  const auto password_bytes = container->tree().file("Library/Corvane/CertificatePassword");
  ASSERT_TRUE(p12 && password_bytes);
  const std::string password = corvane::testing::text_of(*password_bytes);
  EXPECT_EQ(password.size(), 24u);
  EXPECT_EQ(password.find_first_not_of("ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz23456789"), std::string::npos)
      << password;
  const corvane::testing::ParsedPkcs12 opened = corvane::testing::parse_pkcs12(*p12, password);
  EXPECT_EQ(opened.certificate.der(), certificates[0].der);
  EXPECT_EQ(X509_check_private_key(opened.certificate.native(), opened.key.native()), 1);
  const auto stored_key = ambrel::util::KeyringStorage("Corvane").retrieve_data(corvane::testing::kSideloadKeyName);
  ASSERT_TRUE(stored_key);
  EXPECT_EQ(opened.key.to_pkcs8_der(), *stored_key);
  EXPECT_THROW(corvane::testing::parse_pkcs12(*p12, password + "x"), std::runtime_error);

  EXPECT_TRUE(stdfs::is_empty(tmp_.path()));
}

TEST_F(AppleIdInstall, TheExpiryIsTheProfilesElseAWeekForAFreeTeamElseNone) {
  SKIP_WITHOUT_TEST_SECRET_SERVICE();
  struct Case {
    const char* what;
    std::string team_id;
    fakes::ProfileExpiration profile;
    bool a_week_from_now;
    std::optional<std::uint64_t> expires_at;  // when not a week from now
  };
  const Case cases[] = {
      {"paid team, dated profile", PAID_TEAM, fakes::ProfileExpiration::at(PROFILE_EXPIRES), false,
       static_cast<std::uint64_t>(PROFILE_EXPIRES)},
      {"free team, undated profile", PERSONAL_TEAM, fakes::ProfileExpiration::absent(), true, std::nullopt},
      {"paid team, undated profile", PAID_TEAM, fakes::ProfileExpiration::absent(), false, std::nullopt},
      {"free team, dated profile", PERSONAL_TEAM, fakes::ProfileExpiration::at(PROFILE_EXPIRES), false,
       static_cast<std::uint64_t>(PROFILE_EXPIRES)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    apple_.dev.set_profile_expiration(c.profile);
    const SignedInAccount account = sign_in(c.team_id);
    ASSERT_EQ(account.team.team_id, c.team_id);
    const std::uint64_t before = corvane::settings::unix_time_now();
    const InstallPosts posted = install(account);
    const std::uint64_t after = corvane::settings::unix_time_now();

    ASSERT_EQ(posted.signed_records.size(), 1u);
    const auto& record = posted.signed_records[0].record;
    EXPECT_EQ(record.bundle_id, "org.tarnwick.halvex." + c.team_id);
    if (c.a_week_from_now) {
      ASSERT_TRUE(record.expires_at);
      EXPECT_GE(*record.expires_at, before + 604'800);
      EXPECT_LE(*record.expires_at, after + 604'800);
    } else {
      EXPECT_EQ(record.expires_at, c.expires_at);
    }
    EXPECT_EQ(std::get<std::string>(posted.finished.at(0).result), "Halvex 2.4.1 is on Ada");
    corvane::testing::expect_signed_halvex(last_installed(), "org.tarnwick.halvex." + c.team_id);
    const auto container = phone_.house_arrest->container("org.tarnwick.halvex." + c.team_id);
    ASSERT_NE(container, nullptr);
    EXPECT_TRUE(container->tree().file("Library/Corvane/Certificate.p12"));
  }
}

TEST_F(AppleIdInstall, AFailedExportIsAWarningAndALineAndTheInstallStillSucceeds) {
  SKIP_WITHOUT_TEST_SECRET_SERVICE();
  const SignedInAccount account = sign_in(PAID_TEAM);
  // Once Halvex is installed, Apple stops listing the team's certificates.
  *after_install_ = [dev = &apple_.dev] {
    dev->script("listAllDevelopmentCerts", fakes::DevFault::refuse(1100, "Your session has expired"));
  };
  platform::log::CaptureSink process_log(platform::log::Level::Warn);
  const InstallPosts posted = install(account);

  EXPECT_EQ(posted.logs, (std::vector<std::string>{
                             "Ada: made its UniqueID, kept on this computer",
                             "Ada: the signing certificate isn't in Halvex (Corvane couldn't export it); import it in "
                             "Halvex's recovery (Signing)"}));
  std::vector<std::string> warnings;
  for (const auto& r : process_log.records()) {
    if (r.target == "corvane::signing") warnings.push_back(r.text);
  }
  EXPECT_EQ(warnings, std::vector<std::string>{"couldn't export the signing certificate: Failed to list development "
                                               "certificates: Developer error 1100: Your session has expired"});
  EXPECT_EQ(posted.progress, kAppleIdSteps);
  ASSERT_EQ(posted.signed_records.size(), 1u);
  EXPECT_EQ(posted.signed_records[0].record.bundle_id, "org.tarnwick.halvex.TEAM000001");
  ASSERT_EQ(posted.finished.size(), 1u);
  EXPECT_EQ(std::get<std::string>(posted.finished[0].result), "Halvex 2.4.1 is on Ada");

  // Halvex is there, its container without a certificate.
  corvane::testing::expect_signed_halvex(last_installed(), "org.tarnwick.halvex.TEAM000001");
  const auto container = phone_.house_arrest->container("org.tarnwick.halvex.TEAM000001");
  ASSERT_NE(container, nullptr);
  EXPECT_FALSE(container->tree().file("Library/Corvane/Certificate.p12"));
  EXPECT_FALSE(container->tree().file("Library/Corvane/CertificatePassword"));
}

// The pipeline's own device steps run under the silence limits too: an upload the device
// stops answering ends the job with the pipeline's phrase, and once the device answers
// again the next install succeeds. The limits are shortened for the test.
TEST_F(AppleIdInstall, ADeviceThatStopsAnsweringMidUploadEndsTheJobAndTheNextInstallSucceeds) {
  SKIP_WITHOUT_TEST_SECRET_SERVICE();
  const corvane::testing::ShortSilenceLimits limits;
  const SignedInAccount account = sign_in(PAID_TEAM);
  phone_.afc->add_fault(fakes::AfcFault::of(fakes::AfcFault::Kind::Silent).on(fakes::afc_op::Write).after(1));
  const InstallPosts failed = install(account);
  ASSERT_EQ(failed.finished.size(), 1u);
  const auto* failure = std::get_if<Failure>(&failed.finished[0].result);
  ASSERT_NE(failure, nullptr);
  EXPECT_EQ(failure->text, "Failed to install app on device: device socket io failed: the device stopped answering");
  EXPECT_TRUE(failed.signed_records.empty());
  EXPECT_TRUE(phone_.installation_proxy->installed().empty());

  phone_.afc->clear_faults();
  const InstallPosts posted = install(account);
  ASSERT_EQ(posted.finished.size(), 1u);
  EXPECT_EQ(std::get<std::string>(posted.finished[0].result), "Halvex 2.4.1 is on Ada");
  corvane::testing::expect_signed_halvex(last_installed(), "org.tarnwick.halvex.TEAM000001");
}
