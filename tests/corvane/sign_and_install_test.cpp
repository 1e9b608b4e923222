// The install job end to end in certificate mode: a Halvex IPA zipped at test time, a
// .p12 and a profile made from a test authority, and the simulated iPhone that receives
// the upload, installs it and opens Halvex's container for the certificate.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <filesystem>
#include <string>
#include <vector>

#include "corvane/jobs.hpp"
#include "corvane/signing/certificate_mode.hpp"
#include "corvane/signing/sign_and_install.hpp"
#include "platform/plist/value.hpp"
#include "tests/fakes/device_link.hpp"
#include "tests/fakes/macho_toolchain.hpp"
#include "tests/fakes/profile_maker.hpp"
#include "tests/fakes/test_pki.hpp"
#include "tests/support/config_home.hpp"
#include "tests/support/pkcs12_check.hpp"
#include "tests/support/signature_reader.hpp"
#include "tests/support/worker_harness.hpp"
#include "tests/support/zip_builder.hpp"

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

namespace {

const std::string TEAM = "ABCDE12345";
const std::string UDID = "00008030-001a2b3c4d5e802e";
const std::string P12_PASSWORD = "p12 secret";
constexpr std::int64_t EXPIRES = 1'900'000'000;

struct Pki {
  fakes::Identity ca = fakes::make_ca("Test WWDR");
  fakes::Identity developer = fakes::issue(
      ca, fakes::CertificateRequest{.subject_cn = "Apple Development: Ada (ABCDE12345)",
                                    .marker_extensions = {std::string(corvane::signing::DEVELOPMENT_CERTIFICATE_OID)}});
  fakes::Identity profile_signer = fakes::issue(ca, "Test Profile Signing");
};

const Pki& pki() {
  static const Pki p;
  return p;
}

platform::Bytes profile_bytes() {
  const Dictionary profile{
      {"ApplicationIdentifierPrefix", Array{TEAM}},
      {"DeveloperCertificates", Array{pki().developer.certificate.der()}},
      {"Entitlements", Dictionary{{"application-identifier", TEAM + ".org.tarnwick.*"}, {"get-task-allow", true}}},
      {"ExpirationDate", platform::plist::Date{static_cast<double>(EXPIRES - 978'307'200)}},
      {"Name", "Halvex Dev"},
      {"ProvisionedDevices", Array{UDID}},
      {"TeamIdentifier", Array{TEAM}},
  };
  return fakes::sign_profile(profile, pki().profile_signer, {pki().ca.certificate});
}

std::string halvex_info() {
  return platform::plist::to_xml(Value(Dictionary{{"CFBundleExecutable", "Halvex"},
                                                  {"CFBundleIdentifier", "org.tarnwick.halvex"},
                                                  {"CFBundleShortVersionString", "2.4.1"}}));
}

std::string as_text(const std::vector<std::uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

struct Posted {
  std::vector<std::pair<std::string, float>> progress;
  std::vector<std::string> logs;
  std::vector<WorkerMessage::DeviceSigned> signed_records;
  std::vector<WorkerMessage::InstallFinished> finished;
  std::vector<std::size_t> order;  // the variant index of every message, in order
};

Posted sort_out(const std::vector<WorkerMessage>& messages) {
  Posted p;
  for (const auto& m : messages) {
    p.order.push_back(m.kind.index());
    if (const auto* x = std::get_if<WorkerMessage::Progress>(&m.kind)) {
      EXPECT_EQ(x->device_id, UDID);
      p.progress.emplace_back(x->step, x->fraction);
    }
    if (const auto* x = std::get_if<WorkerMessage::Log>(&m.kind)) p.logs.push_back(x->text);
    if (const auto* x = std::get_if<WorkerMessage::DeviceSigned>(&m.kind)) p.signed_records.push_back(*x);
    if (const auto* x = std::get_if<WorkerMessage::InstallFinished>(&m.kind)) p.finished.push_back(*x);
  }
  return p;
}

// One simulated iPhone with everything a certificate-mode install needs.
struct CertificateInstall {
  CertificateInstall() {
    env_.set("XDG_CACHE_HOME", (inputs_.path() / "cache").string()).set("TMPDIR", tmp_.path().string());
    ipa_ = inputs_.path() / "Halvex.ipa";
    corvane::testing::write_zip(ipa_, {{"Payload/Halvex.app/Info.plist", halvex_info()},
                                       {"Payload/Halvex.app/Halvex", as_text(corvane::testing::TinyImage{}.build()),
                                        0100755},
                                       {"Payload/Halvex.app/_CodeSignature/CodeResources", "old"}});
    p12_bytes_ = corvane::testing::make_p12(&pki().developer.key, pki().developer.certificate, {pki().ca.certificate},
                                            P12_PASSWORD);
    corvane::testing::write_bytes(inputs_.path() / "id.p12", p12_bytes_);
    profile_ = profile_bytes();
    corvane::testing::write_bytes(inputs_.path() / "dev.mobileprovision", profile_);
    phone_.installation_proxy->script_install({Dictionary{{"PercentComplete", std::int64_t{10}}, {"Status", "CopyingApplication"}},
                                               Dictionary{{"PercentComplete", std::int64_t{60}}, {"Status", "Installing"}},
                                               Dictionary{{"Status", "Complete"}}});
  }

  InstallRequest request(std::string password = P12_PASSWORD) const {
    return InstallRequest{.credentials = {SigningCredentials::Certificate{inputs_.path() / "id.p12", std::move(password),
                                                                          inputs_.path() / "dev.mobileprovision"}},
                          .ipa_source = corvane::settings::IpaSource::local(ipa_),
                          .update_url = "http://127.0.0.1:9/unused"};
  }

  Posted install(InstallRequest r) {
    link_.run(job_install(window_.worker(), link_.only_device(), std::move(r)));
    return sort_out(window_.drain());
  }

  ConfigHome home_;
  corvane::testing::ScopedEnv env_;
  TempFolder inputs_{"cert-install-inputs"};
  TempFolder tmp_{"cert-install-tmp"};
  stdfs::path ipa_;
  platform::Bytes p12_bytes_;
  platform::Bytes profile_;
  fakes::DeviceLink link_;
  fakes::SimulatedIphone phone_ = link_.add(1, UDID, "Ada", "17.5.1", std::int64_t{26});
  WorkerHarness window_{&link_.rt};
};

}  // namespace

TEST(CertificateInstall, SignsInstallsAndHandsTheCertificateOver) {
  CertificateInstall t;
  const std::uint64_t before = corvane::settings::unix_time_now();
  const Posted posted = t.install(t.request());

  // The one bar: fixed steps, the upload rising to 0.9025, one value per PercentComplete.
  ASSERT_GE(posted.progress.size(), 8u);
  const std::vector<std::pair<std::string, float>> head{
      {"Looking for Halvex", 0.0f}, {"Preparing Halvex", 0.3f},
      {"Signing and installing", 0x1.170a3ep-1f}, {"Signing and installing", 0x1.599998p-1f}};
  EXPECT_EQ(std::vector(posted.progress.begin(), posted.progress.begin() + 4), head);
  const std::vector<std::pair<std::string, float>> tail{{"Signing and installing", 0x1.ce147cp-1f},
                                                        {"Signing and installing", 0x1.d3126cp-1f},
                                                        {"Signing and installing", 0x1.ec0830p-1f},
                                                        {"Giving Halvex its certificate", 1.0f},
                                                        {"Done", 1.0f}};
  EXPECT_EQ(std::vector(posted.progress.end() - 5, posted.progress.end()), tail);
  for (std::size_t i = 4; i + 5 < posted.progress.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(posted.progress[i].first, "Signing and installing");
    EXPECT_GE(posted.progress[i].second, posted.progress[i - 1].second);
  }

  EXPECT_EQ(posted.logs, std::vector<std::string>{"Ada: made its UniqueID, kept on this computer"});
  ASSERT_EQ(posted.signed_records.size(), 1u);
  const auto& record = posted.signed_records[0].record;
  EXPECT_EQ(record.name, "Ada");
  EXPECT_EQ(record.bundle_id, "org.tarnwick.halvex");
  EXPECT_EQ(record.expires_at, static_cast<std::uint64_t>(EXPIRES));
  ASSERT_TRUE(record.last_signed);
  EXPECT_GE(*record.last_signed, before);
  EXPECT_LE(*record.last_signed, corvane::settings::unix_time_now());
  ASSERT_EQ(posted.finished.size(), 1u);
  EXPECT_EQ(std::get<std::string>(posted.finished[0].result), "Halvex 2.4.1 is on Ada");
  // DeviceSigned, then InstallFinished, last.
  EXPECT_EQ(posted.order.back(), 8u);
  EXPECT_EQ(posted.order[posted.order.size() - 3], 7u);

  // The installed tree.
  const auto installed = t.phone_.installation_proxy->installed();
  ASSERT_EQ(installed.size(), 1u);
  EXPECT_EQ(installed[0].package_path, "PublicStaging/Halvex.app");
  EXPECT_EQ(installed[0].client_options, (Dictionary{{"PackageType", "Developer"}}));
  const auto& files = installed[0].files;
  const std::string info = as_text(files.at("Info.plist"));
  EXPECT_TRUE(info.starts_with("bplist00"));
  EXPECT_EQ(*platform::plist::parse_dictionary(files.at("Info.plist")).get_string("CFBundleIdentifier"),
            "org.tarnwick.halvex");
  EXPECT_EQ(files.at("UniqueID").size(), 64u);
  EXPECT_EQ(platform::plist::parse_dictionary(files.at("HXBootPolicy.plist")),
            (Dictionary{{"HXTrustStoreValidation", true}, {"HXTSSValidation", true}}));
  EXPECT_EQ(files.at("embedded.mobileprovision"), t.profile_);
  EXPECT_EQ(files.count("_CodeSignature/CodeResources"), 1u);
  sealwright::testing::check_signed_image(files.at("Halvex"), files.at("Info.plist"),
                                          files.at("_CodeSignature/CodeResources"));

  // Halvex's container holds the user's own .p12 and its password.
  const auto container = t.phone_.house_arrest->container("org.tarnwick.halvex");
  ASSERT_NE(container, nullptr);
  EXPECT_EQ(container->tree().file("Library/Corvane/Certificate.p12"), t.p12_bytes_);
  EXPECT_EQ(as_text(*container->tree().file("Library/Corvane/CertificatePassword")), P12_PASSWORD);
  // Nothing of the preparation is left behind.
  EXPECT_TRUE(stdfs::is_empty(t.tmp_.path()));
}

TEST(CertificateInstall, NamesTurnedOffValidationsAndMakesTheUniqueIdOnce) {
  CertificateInstall t;
  struct Case {
    bool trust_store, tss;
    std::vector<std::string> logs;
  };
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
    t.phone_.installation_proxy->script_install({Dictionary{{"Status", "Complete"}}});
    const Posted posted = t.install(std::move(r));
    EXPECT_EQ(posted.logs, c.logs);
    const auto files = t.phone_.installation_proxy->installed().back().files;
    EXPECT_EQ(platform::plist::parse_dictionary(files.at("HXBootPolicy.plist")),
              (Dictionary{{"HXTrustStoreValidation", c.trust_store}, {"HXTSSValidation", c.tss}}));
    // The same UniqueID every time.
    if (unique_id) EXPECT_EQ(files.at("UniqueID"), *unique_id);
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
      {"wrong password", [](CertificateInstall& t, InstallRequest& r) { r = t.request("wrong"); },
       "couldn't open the .p12 (wrong password?): ", "Ada: couldn't open the .p12 (wrong password?): "},
      {"install refused",
       [](CertificateInstall& t, InstallRequest&) {
         t.phone_.installation_proxy->script_install(
             {Dictionary{{"Error", "APIInternalError"}, {"ErrorDescription", "no room"}}});
       },
       "installing Halvex: ", "Ada: installing Halvex: "},
      {"container refused",
       [](CertificateInstall& t, InstallRequest&) {
         t.phone_.house_arrest->set_reply(Dictionary{{"Error", "InstallationLookupFailed"}});
       },
       "", "Ada: the signing certificate isn't in Halvex (opening org.tarnwick.halvex's container: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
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
      EXPECT_EQ(std::get<std::string>(result), "Halvex 2.4.1 is on Ada");
      EXPECT_TRUE(later_logs[0].ends_with("); import it in Halvex's recovery (Signing)")) << later_logs[0];
      EXPECT_EQ(posted.signed_records.size(), 1u);
    } else {
      const std::string& error = std::get<Failure>(result).text;
      EXPECT_TRUE(error.starts_with(c.error_start)) << error;
      EXPECT_EQ(later_logs[0], "Ada: " + error);
      EXPECT_TRUE(posted.signed_records.empty());
    }
    EXPECT_TRUE(stdfs::is_empty(t.tmp_.path()));
  }
}
