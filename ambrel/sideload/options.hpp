#pragma once
// The caller's choices for a Sideloader (sideloader.hpp): how a developer team is picked
// when the account has several, what the certificate identity does at Apple's limit of
// development certificates, and whether the application's extensions get app IDs and
// provisioning profiles of their own.
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ambrel/dev/certificates.hpp"
#include "ambrel/dev/teams.hpp"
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

}  // namespace ambrel::sideload
