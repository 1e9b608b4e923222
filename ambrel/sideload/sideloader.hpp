#pragma once
// The Sideloader: what takes an application from a signed-in Apple account to a signed
// application on one device. It holds the shared developer session, the Apple ID, the
// storage of the signing key and the caller's choices (how a team is picked, what to do
// at Apple's certificate limit, whether extensions are provisioned too, whether the
// signed bundle is removed after installing), plus the team it has settled on. Made by
// SideloaderBuilder (builder.hpp), which fills the options left unset.
//
//   auto sideloader = SideloaderBuilder(session, "user@example.com")
//                         .team_selection(TeamSelection::prompt_always(&pick_saved_team))
//                         .build();
//   dev::DeveloperTeam team = co_await sideloader.get_team();
//
// One operation runs on a Sideloader at a time (the caller awaits each before the next);
// it may move between threads between suspension points, and so may what it owns.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "ambrel/dev/developer_session.hpp"
#include "ambrel/dev/teams.hpp"
#include "ambrel/sideload/companion.hpp"
#include "ambrel/sideload/options.hpp"
#include "ambrel/util/storage.hpp"
#include "ambrel/vfs.hpp"
#include "platform/async/task.hpp"
#include "platform/bytes.hpp"

namespace corrick {
class DeviceProvider;
}

namespace ambrel::sideload {

using platform::async::Task;

// Told the fraction of the signing reached (0.1, 0.15, 0.2, 0.3, 0.4, 0.5); each call is
// awaited before the work goes on.
using ProgressFunction = std::function<Task<void>(float fraction)>;
// Shared, so that install_app can hand it on to sign_app; null for no progress at all.
using ProgressCallback = std::shared_ptr<const ProgressFunction>;

// What sign_app made: the signed main bundle folder (for an IPA, inside its extraction
// folder) and the companion store application it recognised, if any.
struct SignedApp {
  vfs::Path bundle;
  std::optional<CompanionAppKind> kind;
};

class Sideloader {
 public:
  Sideloader(Sideloader&&) noexcept = default;
  Sideloader& operator=(Sideloader&&) noexcept = default;
  Sideloader(const Sideloader&) = delete;
  Sideloader& operator=(const Sideloader&) = delete;

  // The developer team for this sideload. A remembered team is returned without listing;
  // otherwise the account's teams are listed (the listing's error unchanged) and one is
  // chosen: the only one, or by the team selection, logging which selection applies.
  // Unless the selection is PromptAlways the choice is remembered. Fails with "No
  // developer teams available", "No team selected" or "No team found with ID {id}".
  Task<dev::DeveloperTeam> get_team();

  // Puts the application at `app_path` (an IPA file or an .app folder) on the device:
  // reads the device's name and UDID, picks the team, registers the device with it,
  // signs (sign_app, given `progress`, `pairing_file` and `increased_memory_limit`),
  // then uploads the signed bundle into the device's staging folder and has the device
  // install it, logging "Transferring App..." and "Installing: {n}%". With
  // delete_after_install the signed bundle folder is removed after a successful install
  // (for an .app folder, the caller's folder); a failed removal is only a warning.
  // Errors of the device facts, the team, the registration and the signing are returned
  // unchanged; one of the upload or installation is wrapped in "Failed to install app on
  // device". Nothing is removed on failure. `progress` is released when the call ends.
  //
  //   auto kind = co_await sideloader.install_app(*device.provider, app_folder,
  //                                               std::make_shared<const ProgressFunction>(report),
  //                                               std::nullopt, increased_memory_limit);
  Task<std::optional<CompanionAppKind>> install_app(const corrick::DeviceProvider& provider, vfs::Path app_path,
                                                    ProgressCallback progress,
                                                    std::optional<platform::Bytes> pairing_file,
                                                    bool increased_memory_limit);

  // Signs the application at `app_path` for `team` (get_team when none): obtains the
  // certificate identity, loads the application, appends the team id to every bundle
  // identifier, registers the missing app IDs (the extensions' too when the extension
  // setting says so), puts them all into one application group with the App Groups
  // capability (and the increased memory limit on request), writes the companion data
  // (`pairing_file` and `device_udid` serve AltStore), downloads the profiles, writes
  // the Info.plist files back and signs every bundle. Reports 0.1, 0.15, 0.2, 0.3, 0.4
  // and 0.5 through `progress`. Adds "Failed to retrieve certificate identity", "Failed
  // to list app IDs for the developer team", "Not enough available app IDs. ...", "Main
  // app ID {} not found in registered app IDs", "Failed to modify app bundle", "Failed to
  // download provisioning profile for {}" and "Failed to sign app"; other errors are
  // returned as they came. What was registered or written stays when a later step fails.
  Task<SignedApp> sign_app(vfs::Path app_path, std::optional<dev::DeveloperTeam> team, ProgressCallback progress,
                           std::optional<platform::Bytes> pairing_file, std::optional<std::string> device_udid,
                           bool increased_memory_limit);

  const std::shared_ptr<dev::DeveloperSession>& session() const { return session_; }
  const std::string& apple_id() const { return apple_id_; }
  const std::string& machine_name() const { return machine_name_; }
  util::Storage& storage() const { return *storage_; }
  const TeamSelection& team_selection() const { return team_selection_; }
  const CertificateRevocation& revocation() const { return revocation_; }
  const ExtensionSetting& include_extensions() const { return include_extensions_; }
  bool delete_after_install() const { return delete_after_install_; }
  // The remembered team; empty until get_team has chosen one (and always with
  // PromptAlways).
  const std::optional<dev::DeveloperTeam>& team() const { return team_; }

 private:
  friend class SideloaderBuilder;
  Sideloader(std::shared_ptr<dev::DeveloperSession> session, std::string apple_id, std::string machine_name,
             std::unique_ptr<util::Storage> storage, TeamSelection team_selection, CertificateRevocation revocation,
             ExtensionSetting include_extensions, bool delete_after_install);

  std::shared_ptr<dev::DeveloperSession> session_;
  std::string apple_id_;
  std::string machine_name_;
  std::unique_ptr<util::Storage> storage_;
  TeamSelection team_selection_;
  CertificateRevocation revocation_;
  ExtensionSetting include_extensions_;
  bool delete_after_install_;
  std::optional<dev::DeveloperTeam> team_;
};

}  // namespace ambrel::sideload
