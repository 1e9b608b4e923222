#include "ambrel/dev/teams.hpp"

#include "ambrel/dev/developer_session.hpp"

namespace ambrel::dev {

Task<std::vector<DeveloperTeam>> DeveloperSession::list_teams() const {
  co_return co_await with_context(
      "Failed to list developer teams",
      send_request_for<std::vector<DeveloperTeam>>(operation_url("listTeams", DevicePlatform::Unspecified),
                                                   std::nullopt, "teams"));
}

}  // namespace ambrel::dev
