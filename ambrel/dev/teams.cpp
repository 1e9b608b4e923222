/*
 * Fetches the developer teams and picks one out of a list by its id.
 */
#include "ambrel/dev/teams.hpp"

#include <utility>

#include "ambrel/dev/developer_session.hpp"

namespace ambrel::dev {

// Takes the list by value so that the first match can be moved out; nullopt means that no id
// matched exactly.
std::optional<DeveloperTeam> find_team_by_id(std::vector<DeveloperTeam> teams, std::string_view team_id) {
  for (auto& team : teams) {
    if (team.team_id == team_id) return std::move(team);
  }
  return std::nullopt;
}

Task<std::vector<DeveloperTeam>> DeveloperSession::list_teams() const {
  co_return co_await with_context(
      "Failed to list developer teams",
      send_request_for<std::vector<DeveloperTeam>>(operation_url("listTeams", DevicePlatform::Unspecified),
                                                   std::nullopt, "teams"));
}

}  // namespace ambrel::dev
