#pragma once
// AppGroup: an application group of a developer team.
#include <optional>
#include <string>

#include "ambrel/dev/record.hpp"

namespace ambrel::dev {

struct AppGroup {
  std::optional<std::string> name;
  // The group identifier ("group.com.example.shared"); groups are found by it, exactly.
  std::string identifier;
  // The service's own id of the group; an app ID is linked to the group by it.
  std::string application_group;

  bool operator==(const AppGroup&) const = default;
};

template <>
struct RecordTraits<AppGroup> {
  static const RecordSpec& layout();
};

}  // namespace ambrel::dev
