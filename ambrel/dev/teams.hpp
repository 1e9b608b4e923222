#pragma once
// DeveloperTeam: one developer team of the account, as listTeams lists it.
#include <optional>
#include <string>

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

template <>
struct RecordTraits<DeveloperTeam> {
  static const RecordSpec& layout();
};

}  // namespace ambrel::dev
