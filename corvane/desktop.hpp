#pragma once
// What Corvane asks of the desktop through its portal.
#include <chrono>
#include <cstdint>
#include <optional>

namespace corvane {

// The desktop's "color-scheme" appearance setting (0 no preference, 1 dark, 2 light), read
// once from the settings portal on the session bus; none when no portal answers within
// `timeout`, the bus is missing, or the answer is not a number.
std::optional<std::uint32_t> desktop_color_scheme(std::chrono::milliseconds timeout = std::chrono::seconds(1));

}  // namespace corvane
