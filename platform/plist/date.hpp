#pragma once
// Property-list dates as RFC 3339 texts, for services that send dates as strings.
#include <optional>
#include <string>
#include <string_view>

#include "platform/plist/value.hpp"

namespace platform::plist {

// An RFC 3339 date and time ("2024-01-02T03:04:05.25+02:00"): "T", "t" or a space between
// date and time, an optional fraction of a second, and "Z", "z" or a numeric UTC offset;
// the result is in UTC. None for any other text.
std::optional<Date> parse_rfc3339(std::string_view text);
// "2024-01-02T03:04:05Z", the fraction of a second dropped; none for a date outside the
// years 1 to 9999 or one that is not finite.
std::optional<std::string> format_rfc3339(Date date);

}  // namespace platform::plist
