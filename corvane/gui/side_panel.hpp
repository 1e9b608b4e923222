#pragma once
// The side panel: the program's name, the attached devices (a click selects one) and, at
// its foot, the account card that opens the settings. Also the small drawing helpers the
// settings sheet shares: the round picture, the letter avatar and the 30-point icon button.
#include <imgui.h>

#include <optional>
#include <string_view>

#include "corvane/app/app.hpp"
#include "corvane/gui/frame.hpp"
#include "corvane/gui/widgets.hpp"

namespace corvane::gui {

// Paints `picture` cropped to its middle square into `min`..`max`, with corners rounded by
// half the rectangle's width (at most 255): a square rectangle shows a disc.
void disc_image(const Picture& picture, ImVec2 min, ImVec2 max);

// A 40 by 40 point cell: the picture as a disc, or without one the first letter of `name`
// in upper case ("?" for an empty name) on an accent disc.
void avatar(std::string_view name, const std::optional<Picture>& picture);

// A 30 by 30 point button under the id `id` (the caller's own literal): the picture
// fitted into 17 by 17 points and tinted, or a gear without one; a hover fill; with
// `badge`, an accent dot at its top right.
Response icon_button(std::string_view id, const std::optional<Picture>& picture, bool badge);

}  // namespace corvane::gui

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
