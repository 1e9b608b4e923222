#pragma once
// The interface font's four static weights, embedded in the program.
#include <cstdint>
#include <span>

#include "corvane/app/theme_values.hpp"

namespace corvane::gui {

std::span<const std::uint8_t> embedded_font(app::FontWeight weight);

}  // namespace corvane::gui
