#include "ambrel/sideload/sideloader.hpp"

#include <fmt/format.h>

#include <utility>

#include "ambrel/report.hpp"
#include "platform/log/log.hpp"

namespace ambrel::sideload {

namespace {
constexpr const char* kTarget = "ambrel::sideload::sideloader";
}  // namespace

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
  if (teams.size() == 1) {
    chosen = std::move(teams.front());
  } else {
    LOG_INFO(kTarget, "Multiple developer teams found, {} as per configuration", team_selection_.display());
    if (team_selection_.kind() == TeamSelection::Kind::First) {
      chosen = std::move(teams.front());
    } else {
      // A selection made without a selector has nobody to ask: nothing is selected.
      const TeamSelector selector = team_selection_.selector();
      const std::optional<std::string> id = selector ? selector(teams) : std::nullopt;
      if (!id) fail("No team selected");
      std::optional<dev::DeveloperTeam> found = dev::find_team_by_id(std::move(teams), *id);
      if (!found) fail(fmt::format("No team found with ID {}", *id));
      chosen = std::move(*found);
    }
  }
  if (team_selection_.kind() != TeamSelection::Kind::PromptAlways) team_ = chosen;
  co_return chosen;
}

}  // namespace ambrel::sideload
