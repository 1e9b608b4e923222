#pragma once
// The side panel: the program's name, the attached devices (a click selects one) and, at
// its foot, the account card that opens the settings.
#include "corvane/app/app.hpp"
#include "corvane/gui/frame.hpp"

namespace corvane::gui {

// The side panel's contents: the header, the DEVICES heading with "Refresh", one row per
// device (a click selects it) and, at the panel's foot, the account card.
void side_panel_contents(app::App& app, const Images& images);

// The account card, the full available width: how the program signs; a click on it or its
// chip opens the settings sheet.
void account_card(app::App& app, const Images& images);
// Its height, for laying out the panel's foot.
inline constexpr float kAccountCardHeight = 34 + 8 + 8;

}  // namespace corvane::gui
