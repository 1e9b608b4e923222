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
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ambrel/dev/certificates.hpp"
#include "ambrel/dev/developer_session.hpp"
#include "ambrel/dev/teams.hpp"
#include "ambrel/util/storage.hpp"
#include "platform/async/task.hpp"

namespace ambrel::sideload {

using platform::async::Task;

class Bundle;

// Picks a team of several: given the account's teams in the service's order, the chosen
// team's id, or none. A plain function: it is called synchronously inside get_team and
// must answer without waiting; context it needs lives where it can read it.
using TeamSelector = std::optional<std::string> (*)(std::span<const dev::DeveloperTeam> teams);

// How a team is picked when the account has more than one.
class TeamSelection {
 public:
  enum class Kind { First, PromptOnce, PromptAlways };

  static TeamSelection first() { return TeamSelection(Kind::First, nullptr); }
  // The selector is asked on the first get_team; its choice is kept.
  static TeamSelection prompt_once(TeamSelector selector) { return TeamSelection(Kind::PromptOnce, selector); }
  // The selector is asked on every get_team.
  static TeamSelection prompt_always(TeamSelector selector) { return TeamSelection(Kind::PromptAlways, selector); }

  Kind kind() const { return kind_; }
  // Null for First.
  TeamSelector selector() const { return selector_; }
  // "first team", "prompting for team (once)", "prompting for team (always)".
  std::string_view display() const;

 private:
  TeamSelection(Kind kind, TeamSelector selector) : kind_(kind), selector_(selector) {}
  Kind kind_;
  TeamSelector selector_;
};

// Asked which certificates to revoke at Apple's limit: given a copy of the team's known
// development certificates, the serial numbers to revoke (in order), none when the user
// chose nothing, or an error (thrown), which ends the request for a certificate.
using RevocationCallback =
    std::function<Task<std::optional<std::vector<std::string>>>(std::vector<dev::DevelopmentCertificate> certificates)>;

// What the certificate identity does when Apple refuses a new development certificate
// because the team holds as many as it may (cert_identity.hpp has the behaviour).
class CertificateRevocation {
 public:
  enum class Kind { Automatic, Never, Ask };

  // Revoke the team's certificates one at a time, the last listed first.
  static CertificateRevocation automatic() { return CertificateRevocation(Kind::Automatic, {}); }
  // Revoke nothing; the limit error ends the request.
  static CertificateRevocation never() { return CertificateRevocation(Kind::Never, {}); }
  // Let the callback choose; it may be called several times.
  static CertificateRevocation ask(RevocationCallback callback) {
    return CertificateRevocation(Kind::Ask, std::move(callback));
  }

  Kind kind() const { return kind_; }
  // Empty unless Ask.
  const RevocationCallback& callback() const { return callback_; }

 private:
  CertificateRevocation(Kind kind, RevocationCallback callback) : kind_(kind), callback_(std::move(callback)) {}
  Kind kind_;
  RevocationCallback callback_;
};

// Decides from the main bundle's extension bundles whether they get app IDs and
// provisioning profiles too: yes/no, or an error (thrown) that ends the signing.
using ExtensionCallback = std::function<Task<bool>(const std::vector<Bundle>& plugins)>;

// Whether the application's extensions are registered and provisioned: a fixed answer or
// a callback.
class ExtensionSetting {
 public:
  enum class Kind { Fixed, Callback };

  static ExtensionSetting fixed(bool include) { return ExtensionSetting(Kind::Fixed, include, {}); }
  static ExtensionSetting callback(ExtensionCallback callback) {
    return ExtensionSetting(Kind::Callback, false, std::move(callback));
  }

  Kind kind() const { return kind_; }
  // The answer of Fixed.
  bool include() const { return include_; }
  // Empty unless Callback.
  const ExtensionCallback& decide() const { return callback_; }

 private:
  ExtensionSetting(Kind kind, bool include, ExtensionCallback callback)
      : kind_(kind), include_(include), callback_(std::move(callback)) {}
  Kind kind_;
  bool include_;
  ExtensionCallback callback_;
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
