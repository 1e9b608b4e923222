#pragma once
// DeveloperTeam: one developer team of the account, as listTeams lists it.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ambrel/dev/record.hpp"

namespace ambrel::dev {

struct DeveloperTeam {
  std::optional<std::string> name;
  // The key by which teams are compared and remembered; every request names its team by it.
  std::string team_id;
  std::optional<std::string> type;
  std::optional<std::string> status;

  bool operator==(const DeveloperTeam&) const = default;
};

// The first team, in list order, whose team id equals `team_id` byte for byte (ids are
// compared as Apple returns them: "abcde12345" does not find "ABCDE12345").
std::optional<DeveloperTeam> find_team_by_id(std::vector<DeveloperTeam> teams, std::string_view team_id);

template <>
struct RecordTraits<DeveloperTeam> {
  static const RecordSpec& layout();
};

}  // namespace ambrel::dev
