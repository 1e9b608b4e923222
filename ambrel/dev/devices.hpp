#pragma once
// DeveloperDevice: one device registered with a developer team.
#include <optional>
#include <string>

#include "ambrel/dev/record.hpp"

namespace ambrel::dev {

struct DeveloperDevice {
  std::optional<std::string> name;
  std::optional<std::string> device_id;
  // The UDID; a device counts as registered when this equals its UDID exactly.
  std::string device_number;
  std::optional<std::string> status;

  bool operator==(const DeveloperDevice&) const = default;
};

template <>
struct RecordTraits<DeveloperDevice> {
  static const RecordSpec& layout();
};

}  // namespace ambrel::dev
