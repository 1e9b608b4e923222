/*
 * Turns an application into a signed bundle and, through install_app(), puts it on a device.
 * sign_app() runs one fixed sequence: team, signing identity, bundle with new identifiers, app IDs
 * and group at the developer services, companion data, profiles, property lists, signature. Later
 * stages use what earlier ones produced, so the order matters. install_app() registers the device
 * first and then hands its team to sign_app(). A chosen team is kept in team_ for later calls
 * unless the selection prompts every time.
 */
#include "ambrel/sideload/sideloader.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "ambrel/report.hpp"
#include "ambrel/sideload/application.hpp"
#include "ambrel/sideload/cert_identity.hpp"
#include "ambrel/sideload/install.hpp"
#include "ambrel/sideload/sign.hpp"
#include "ambrel/util/device.hpp"
#include "platform/async/runtime.hpp"
#include "platform/log/log.hpp"
#include "sealwright/profile.hpp"

namespace ambrel::sideload {

namespace plist = platform::plist;

std::string_view TeamSelection::display() const {
  switch (kind_) {
    case Kind::First:
      return "first team";
    case Kind::PromptOnce:
      return "prompting for team (once)";
    case Kind::PromptAlways:
      return "prompting for team (always)";
  }
  return "first team";
}

Sideloader::Sideloader(std::shared_ptr<dev::DeveloperSession> session, std::string apple_id, std::string machine_name,
                       std::unique_ptr<util::Storage> storage, TeamSelection team_selection,
                       CertificateRevocation revocation, ExtensionSetting include_extensions,
                       bool delete_after_install)
    : session_(std::move(session)),
      apple_id_(std::move(apple_id)),
      machine_name_(std::move(machine_name)),
      storage_(std::move(storage)),
      team_selection_(team_selection),
      revocation_(std::move(revocation)),
      include_extensions_(std::move(include_extensions)),
      delete_after_install_(delete_after_install) {}

Task<dev::DeveloperTeam> Sideloader::get_team() {
  if (team_) co_return *team_;
  std::vector<dev::DeveloperTeam> teams = co_await session_->list_teams();
  if (teams.empty()) fail("No developer teams available");

  dev::DeveloperTeam chosen;
  // A single team is taken without asking, even when the selection is to prompt on every call.
  if (teams.size() == 1) {
    chosen = std::move(teams.front());
  } else {
    LOG_INFO(kSideloaderLogTarget, "Multiple developer teams found, {} as per configuration", team_selection_.display());
    if (team_selection_.kind() == TeamSelection::Kind::First) {
      chosen = std::move(teams.front());
    } else {
      // A selection made without a selector has nobody to ask: nothing is selected.
      const TeamSelector selector = team_selection_.selector();
      // The selector sees the teams before they are moved into the search below, and its answer
      // owns its text.
      const std::optional<std::string> id = selector ? selector(teams) : std::nullopt;
      if (!id) fail("No team selected");
      std::optional<dev::DeveloperTeam> found = dev::find_team_by_id(std::move(teams), *id);
      if (!found) fail(fmt::format("No team found with ID {}", *id));
      chosen = std::move(*found);
    }
  }
  // With PromptAlways nothing is stored, so the next call lists the teams and asks again; First is
  // stored too and saves later listings.
  if (team_selection_.kind() != TeamSelection::Kind::PromptAlways) team_ = chosen;
  co_return chosen;
}

namespace {

// A profile the developer services gave (they decode every one before handing it over).
sealwright::DecodedProfile decode_profile(const dev::TeamProvisioningProfile& profile) {
  try {
    return sealwright::decode_provisioning_profile(profile.encoded_profile);
  } catch (...) {
    throw Report::current();
  }
}

std::string group_identifier(std::optional<CompanionAppKind> kind, const std::string& main_identifier,
                             const dev::DeveloperTeam& team) {
  // SideStore inside LiveContainer shares SideStore's own group, whatever the app is.
  if (kind == CompanionAppKind::SideStoreLiveContainer) {
    // For team ABCDE this gives group.com.SideStore.SideStore.ABCDE. The general case below adds
    // no team id because main_identifier already ends in it.
    return fmt::format("group.{}", fmt::format("{}.{}", companion_id::side_store, team.team_id));
  }
  return fmt::format("group.{}", main_identifier);
}

// The profiles of the nested bundles. With the extensions provisioned, each other app ID
// has its own; without, every extension is signed with the main profile under its own
// identifier.
Task<std::vector<ProfileEntry>> extension_profiles(const dev::DeveloperSession& session,
                                                   const dev::DeveloperTeam& team, bool include_extensions,
                                                   const std::vector<dev::AppId>& registered,
                                                   const dev::AppId& main_app_id,
                                                   const dev::TeamProvisioningProfile& main_profile,
                                                   const Bundle& main) {
  std::vector<ProfileEntry> entries;
  if (include_extensions) {
    for (const dev::AppId& app_id : registered) {
      // The main app ID's profile is downloaded by sign_app() and passed to signing separately.
      if (app_id.identifier == main_app_id.identifier) continue;
      dev::TeamProvisioningProfile profile =
          co_await with_context(fmt::format("Failed to download provisioning profile for {}", app_id.identifier),
                                session.download_team_provisioning_profile(team, app_id));
      plist::Dictionary entitlements = decode_profile(profile).entitlements;
      entries.push_back({app_id.identifier, std::move(profile), std::move(entitlements)});
    }
  } else {
    const plist::Dictionary entitlements = decode_profile(main_profile).entitlements;
    for (const Bundle& extension : main.plugins) {
      entries.push_back({extension.bundle_identifier().value_or(""), main_profile, entitlements});
    }
  }
  co_return entries;
}

void write_info_plists(const Bundle& main) {
  main.write_info_plist();
  for (const Bundle& extension : main.plugins) extension.write_info_plist();
  for (const Bundle& framework : main.frameworks) framework.write_info_plist();
}

}  // namespace

// The coroutine reads members after it has been suspended, so the Sideloader must outlive the
// returned task. A failure at a late step undoes nothing here: app IDs and the group already
// registered stay, as do files already written into the bundle.
Task<SignedApp> Sideloader::sign_app(vfs::Path app_path, std::optional<dev::DeveloperTeam> team,
                                     ProgressCallback progress, std::optional<platform::Bytes> pairing_file,
                                     std::optional<std::string> device_udid, bool increased_memory_limit) {
  if (!team) team = co_await get_team();
  const dev::DeveloperSession& session = *session_;
  const CertificateIdentity identity = co_await with_context(
      "Failed to retrieve certificate identity",
      CertificateIdentity::retrieve(machine_name_, apple_id_, *storage_, session, *team, revocation_));
  co_await report_progress(progress, 0.1f);

  // The lambda owns a copy of the path and loads the bundle as blocking work, since loading reads
  // the file system.
  auto load = [app_path] { return Application(app_path); };
  Application app = co_await platform::async::run_blocking(std::move(load));
  // Detection compares whole identifiers, so it must precede the renaming: with team ABCDE,
  // com.SideStore.SideStore becomes com.SideStore.SideStore.ABCDE and would no longer match.
  const std::optional<CompanionAppKind> kind = CompanionAppKind::detect(app.bundle);
  const std::string old_identifier = app.main_bundle_identifier();
  const std::string app_name = app.main_app_name();
  const std::string main_identifier = fmt::format("{}.{}", old_identifier, team->team_id);
  app.update_bundle_identifiers(old_identifier, main_identifier);

  // include() is false for a callback setting and is then replaced by the callback's answer. The
  // callback sees the plugins after the renaming.
  bool include_extensions = include_extensions_.include();
  if (include_extensions_.kind() == ExtensionSetting::Kind::Callback) {
    include_extensions = co_await include_extensions_.decide()(app.bundle.plugins);
  }
  std::vector<dev::AppId> registered = co_await register_app_ids(session, *team, app.bundle, include_extensions);
  // The main app ID is found by its new identifier, not by its position in the list.
  const auto main_it = std::find_if(registered.begin(), registered.end(),
                                    [&](const dev::AppId& app_id) { return app_id.identifier == main_identifier; });
  if (main_it == registered.end()) fail(fmt::format("Main app ID {} not found in registered app IDs", main_identifier));
  const dev::AppId main_app_id = *main_it;

  const std::string group_id = group_identifier(kind, main_identifier, *team);
  const dev::AppGroup group = co_await session.ensure_app_group(*team, app_name, group_id);
  // The app-group feature has to be on before a group can be assigned, and all of this precedes
  // the profile downloads: a profile carries the entitlements its app ID had when it was made, so
  // later changes would be absent from it.
  for (dev::AppId& app_id : registered) {
    co_await dev::ensure_app_groups_feature(session, *team, app_id);
    co_await session.assign_app_group(*team, group, app_id);
    if (increased_memory_limit) co_await session.enable_increased_memory_limit(app_id, *team);
  }
  co_await report_progress(progress, 0.15f);
  LOG_INFO(kSideloaderLogTarget, "App IDs configured");

  // Runs before write_info_plists() so that the keys it sets are saved, and before signing so that
  // the files it adds are covered.
  with_context("Failed to modify app bundle",
               [&] { apply_companion_data(kind, app.bundle, identity, group_id, pairing_file, device_udid); });
  const dev::TeamProvisioningProfile main_profile =
      co_await session.download_team_provisioning_profile(*team, main_app_id);
  std::vector<ProfileEntry> entries = co_await extension_profiles(session, *team, include_extensions, registered,
                                                                  main_app_id, main_profile, app.bundle);
  co_await report_progress(progress, 0.2f);
  LOG_INFO(kSideloaderLogTarget, "Acquired provisioning profile");

  // sign_application() is given the folder, not the loaded bundle, so edits still in memory here
  // would be missing from the signed application.
  write_info_plists(app.bundle);
  co_await report_progress(progress, 0.3f);
  co_await with_context("Failed to sign app", sign_application(identity, app.bundle.path, main_profile,
                                                               std::move(entries), *team, kind, progress));
  LOG_INFO(kSideloaderLogTarget, "App signed!");
  SignedApp signed_app{app.bundle.path, kind};
  co_return signed_app;
}

Task<std::optional<CompanionAppKind>> Sideloader::install_app(const corrick::DeviceProvider& provider,
                                                              vfs::Path app_path, ProgressCallback progress,
                                                              std::optional<platform::Bytes> pairing_file,
                                                              bool increased_memory_limit) {
  const util::DeviceFacts device = co_await util::read_device_facts(provider);
  const dev::DeveloperTeam team = co_await get_team();
  // A development profile lists the devices it is valid for, so the device must be registered
  // before sign_app() downloads one; otherwise the device would refuse the application.
  co_await session_->ensure_device_registered(team, device.udid, device.name);
  // Passing the team keeps PromptAlways from asking twice and keeps signing on the team the device
  // was registered with.
  const SignedApp signed_app = co_await sign_app(std::move(app_path), team, progress, std::move(pairing_file),
                                                 device.udid, increased_memory_limit);
  LOG_INFO(kSideloaderLogTarget, "Transferring App...");
  // std::function needs a copyable callable and a mutex cannot be copied, so the state is shared
  // by pointer. The caller's progress is not used from here on; the installation's percentages go
  // to the log.
  auto state = std::make_shared<InstallProgressState>();
  // Named before it is awaited (GCC 12: see platform/async/task.hpp).
  InstallProgress log_progress = [state](std::uint64_t percent) { install_progress_log(*state, percent); };
  co_await with_context("Failed to install app on device",
                        install_bundle(provider, signed_app.bundle, std::move(log_progress)));
  // Reached only after a successful installation, so a failed one leaves the signed bundle on
  // disk. A failed removal is just logged, since the application is already installed.
  if (delete_after_install_) {
    try {
      vfs::remove_dir_all(signed_app.bundle);
    } catch (const std::exception& e) {
      LOG_WARN(kSideloaderLogTarget, "Failed to remove temporary signed app file: {}", e.what());
    }
  }
  co_return signed_app.kind;
}

}  // namespace ambrel::sideload
