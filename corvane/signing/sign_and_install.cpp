#include "corvane/signing/sign_and_install.hpp"

#include <utility>
#include <vector>

#include <fmt/format.h>

#include "ambrel/report.hpp"
#include "ambrel/sideload/builder.hpp"
#include "ambrel/sideload/cert_identity.hpp"
#include "ambrel/sideload/install.hpp"
#include "ambrel/sideload/sideloader.hpp"
#include "ambrel/util/keyring_storage.hpp"
#include "corvane/signing/certificate_mode.hpp"
#include "corvane/signing/ipa_prep.hpp"
#include "corvane/signing/keychain_password.hpp"
#include "corvane/signing/progress.hpp"
#include "corvane/signing/prompts.hpp"
#include "corvane/settings/unique_ids.hpp"
#include "corvane/update/download.hpp"
#include "platform/async/runtime.hpp"
#include "platform/crypto/secret.hpp"
#include "platform/fs/fs.hpp"
#include "platform/log/log.hpp"

namespace corvane::signing {

namespace stdfs = std::filesystem;
using ambrel::fail;
using ambrel::with_context;
using platform::async::run_blocking;

namespace {

// The machine name the sideload pipeline gives Apple, and the keychain service of the
// signing key.
constexpr std::string_view MACHINE_NAME = "Corvane";
constexpr std::size_t EXPORT_PASSWORD_LENGTH = 24;

// What signing and installing leave for the last steps.
struct Installed {
  std::string bundle_id;
  std::optional<std::uint64_t> expires_at;
  std::optional<CertificateExport> export_;
};

// The user's own signing material, opened and checked against each other and the device.
struct CertificateMaterial {
  SigningCredentials::Certificate credentials;
  P12Identity identity;
  CheckedProfile profile;
};

CertificateMaterial open_certificate_material(SigningCredentials::Certificate credentials,
                                              const device::Device& device) {
  P12Identity identity = import_p12(credentials.p12_path, credentials.p12_password.text());
  CheckedProfile profile = read_provisioning_profile(credentials.profile_path, identity.certificate, device);
  check_development_certificate(identity.certificate, profile.decoded, "the provisioning profile");
  return CertificateMaterial{std::move(credentials), std::move(identity), std::move(profile)};
}

// Certificate mode: Halvex under the identifier the user's profile allows, signed with
// their .p12 and installed as the sideload pipeline installs, with this mode's own bar.
Task<Installed> install_with_certificate(CertificateMaterial material, const PreparedIpa& prepared,
                                         const corrick::DeviceProvider& provider, worker::ProgressSender progress) {
  const CheckedProfile& profile = material.profile;
  // The identifiers Halvex and its extension are installed under, in their Info.plist files.
  Installed out;
  out.bundle_id = choose_bundle_id(profile);
  const std::optional<std::string> extension_id = extension_bundle_id(prepared.app_dir, profile, out.bundle_id);
  set_bundle_identifier(prepared.app_dir, out.bundle_id);
  if (extension_id) set_bundle_identifier(extension_dir(prepared.app_dir), *extension_id);
  const sealwright::CodeSigner signer = with_context("loading the signing identity", [&] {
    return make_signing_identity(material.identity.private_key.view(), material.identity.certificate,
                                 profile.decoded.certificates);
  });
  material.identity.private_key.clear();

  // Signed here, on the job's thread; the engine spreads its work over its own pool.
  (void)progress.send(0.3f);
  sign_with_profile(prepared.app_dir, profile, signer, out.bundle_id, extension_id);
  (void)progress.send(0.5f);

  // The flow's sender goes with the installation. The callback and the task are named
  // before they are awaited (GCC 12: see platform/async/task.hpp): a leaked copy of a
  // sender would keep the progress channel open for good.
  ambrel::sideload::InstallProgress on_progress = InstallProgressSink(std::move(progress));
  Task<void> installing = ambrel::sideload::install_bundle(provider, prepared.app_dir, std::move(on_progress));
  co_await ambrel::with_context("installing Halvex", std::move(installing));

  // The user's own .p12 is what Halvex gets.
  const SigningCredentials::Certificate& credentials = material.credentials;
  out.export_ = CertificateExport{platform::fs::read_file(credentials.p12_path), credentials.p12_password.clone()};
  out.expires_at = profile.expires_at;
  co_return out;
}

// Apple ID mode: the sideload pipeline signs and installs with the account's team, and the
// identity it used is exported for Halvex.
Task<Installed> install_with_apple_id(SigningCredentials::AppleId credentials, const PreparedIpa& prepared,
                                      const corrick::DeviceProvider& provider, const worker::Worker& worker,
                                      bool increased_memory_limit, worker::ProgressSender progress) {
  const worker::SignedInAccount& account = credentials.account;
  // The team the sideloader's selector answers.
  store_selected_team(account.team.team_id);

  // Its signing key in the keychain; a certificate is revoked only when the window says so.
  ambrel::sideload::Sideloader sideloader =
      ambrel::sideload::SideloaderBuilder(std::make_shared<ambrel::dev::DeveloperSession>(account.session),
                                          account.apple_id)
          .machine_name(std::string(MACHINE_NAME))
          .storage(std::make_unique<ambrel::util::KeyringStorage>(std::string(KEYCHAIN_SERVICE)))
          .team_selection(ambrel::sideload::TeamSelection::prompt_always(&selected_team_id))
          .revocation(ambrel::sideload::CertificateRevocation::ask(RevokePrompt(worker.prompts)))
          .include_extensions(ambrel::sideload::ExtensionSetting::fixed(true))
          .delete_after_install(false)
          .build();

  // The callback holds the last sender of the progress channel; install_app releases it.
  auto report = [progress = std::move(progress)](float fraction) { return signing_progress_report(progress, fraction); };
  auto callback = std::make_shared<const ambrel::sideload::ProgressFunction>(std::move(report));
  Task<std::optional<ambrel::sideload::CompanionAppKind>> installing =
      sideloader.install_app(provider, prepared.app_dir, std::move(callback), std::nullopt,
                             increased_memory_limit);
  co_await std::move(installing);
  Installed out;
  out.bundle_id = fmt::format("{}.{}", device::HALVEX_BUNDLE_ID, account.team.team_id);

  // The signature's expiry: the embedded profile's date, else a week for a free team.
  out.expires_at = profile_expiration(prepared.app_dir / "embedded.mobileprovision");
  if (!out.expires_at && is_personal_team(account)) out.expires_at = settings::unix_time_now() + PERSONAL_TEAM_VALIDITY;

  // The identity the install used, found again through the same storage.
  std::optional<std::string> export_failure;
  try {
    Task<ambrel::sideload::CertificateIdentity> retrieving = ambrel::sideload::CertificateIdentity::retrieve(
        std::string(MACHINE_NAME), account.apple_id, sideloader.storage(), *sideloader.session(), account.team,
        sideloader.revocation());
    ambrel::sideload::CertificateIdentity identity = co_await std::move(retrieving);
    platform::crypto::SecretString password(random_password(EXPORT_PASSWORD_LENGTH));
    platform::Bytes p12 = identity.to_pkcs12(password.text());
    out.export_ = CertificateExport{std::move(p12), std::move(password)};
  } catch (...) {
    export_failure = ambrel::Report::current().chain();
  }
  if (export_failure) LOG_WARN(kSigningLogTarget, "couldn't export the signing certificate: {}", *export_failure);
  co_return out;
}

std::string turned_off_validations(const InstallRequest& request) {
  std::vector<std::string> off;
  if (!request.trust_store_validation) off.emplace_back("TrustStore");
  if (!request.tss_validation) off.emplace_back("TSS");
  return fmt::format("{}", fmt::join(off, " and "));
}

Task<void> hand_over(const device::Device& device, const Installed& installed, const worker::Worker& worker) {
  std::optional<std::string> failure;
  try {
    if (!installed.export_) fail("Corvane couldn't export it");
    co_await device::hand_over_certificate(device, installed.bundle_id, installed.export_->p12,
                                           installed.export_->password.clone());
  } catch (...) {
    failure = ambrel::Report::current().chain();
  }
  if (failure) {
    worker.post(worker::WorkerMessage{worker::WorkerMessage::Log{fmt::format(
        "{}: the signing certificate isn't in Halvex ({}); import it in Halvex's recovery (Signing)", device.name,
        *failure)}});
  }
}

}  // namespace

Task<std::string> sign_and_install(InstallRequest request, device::Device device, worker::Worker worker) {
  const std::string& udid = device.udid;
  auto log = [&](std::string text) { worker.post(worker::WorkerMessage{worker::WorkerMessage::Log{std::move(text)}}); };

  // The user's signing material is checked before anything slow: a wrong password or a
  // profile for another device must not cost a lookup, a download and an unpacking first.
  std::optional<CertificateMaterial> material;
  if (auto* certificate = std::get_if<SigningCredentials::Certificate>(&request.credentials.kind)) {
    material = open_certificate_material(std::move(*certificate), device);
  }

  // What is installed, the device's UniqueID, the IPA.
  worker.progress(udid, "Looking for Halvex", 0.0f);
  std::optional<device::AppInstallation> installed = co_await device::lookup_installed_halvex(device, request.record.bundle_id);
  const settings::UniqueIdResult unique_id = co_await settings::unique_id_get_or_create(device.ecid);
  if (unique_id.created) log(fmt::format("{}: made its UniqueID, kept on this computer", device.name));
  const stdfs::path ipa = co_await update::obtain_halvex_ipa(worker, udid, request.ipa_source, request.update_url,
                                                             request.renew, std::move(installed));

  // Unpacked and prepared on the blocking pool; the folder goes with `prepared`.
  worker.progress(udid, "Preparing Halvex", 0.3f);
  auto prepare = [ipa, id = unique_id.unique_id, trust = request.trust_store_validation, tss = request.tss_validation] {
    return prepare_ipa(ipa, id, trust, tss);
  };
  PreparedIpa prepared = co_await run_blocking(std::move(prepare));

  if (const std::string off = turned_off_validations(request); !off.empty()) {
    log(fmt::format("{}: installing Halvex with {} validation turned off", device.name, off));
  }

  // From here every raw fraction becomes "Signing and installing".
  const std::string version = prepared.version;
  ForwardedProgress progress = start_progress_forwarder(worker, udid);

  // Signed and installed by the chosen source, every device reply within the silence
  // limits. The signing task is held by name and dropped right after it ends: its frame
  // holds senders of the progress channel (its own, its callbacks' copies), and a
  // temporary task in the co_await may live on until this coroutine ends.
  const std::shared_ptr<const corrick::DeviceProvider> provider = device::silence_bounded_provider(device);
  Installed result;
  {
    Task<Installed> signing =
        material ? install_with_certificate(std::move(*material), prepared, *provider, std::move(progress.sender))
                 : install_with_apple_id(std::get<SigningCredentials::AppleId>(std::move(request.credentials.kind)),
                                         prepared, *provider, worker, request.increased_memory_limit,
                                         std::move(progress.sender));
    result = co_await std::move(signing);
  }

  // Every sender is gone by now, so the forwarder drains the channel and ends.
  (void)co_await progress.forwarder_done.receive();

  worker.progress(udid, "Giving Halvex its certificate", 1.0f);
  co_await hand_over(device, result, worker);

  // The device's new record, then the end of the bar.
  const settings::DeviceRecord record{device.name, result.bundle_id, settings::unix_time_now(), result.expires_at};
  worker.post(worker::WorkerMessage{worker::WorkerMessage::DeviceSigned{udid, record}});
  worker.progress(udid, "Done", 1.0f);
  co_return fmt::format("Halvex {} is on {}", version, device.name);
}

}  // namespace corvane::signing
