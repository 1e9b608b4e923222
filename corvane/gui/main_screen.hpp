#pragma once
// The pieces of the main screen between the side panel and the tile: the central column's
// contents (the tile, or the connect prompt when no listed device is selected), the
// "Refresh" link, the side panel's foot with the account card and the newer-Corvane link,
// and the card's text column and settings chip.
#include <optional>
#include <string>
#include <string_view>

#include "corvane/app/app.hpp"
#include "corvane/app/screen_views.hpp"
#include "corvane/app/theme_values.hpp"
#include "corvane/gui/frame.hpp"

namespace corvane::gui {

// The central column: the selected device's tile, or the connect prompt.
void central_contents(app::App& app, const Images& images, float column_width, float available_height);

// "Connect your iPhone or iPad.", what to do, and "Look again", which lists the devices at once.
void connect_prompt(app::App& app, float available_height);

// "Refresh" in `colour`: a click lists the devices at once, as "Look again" does.
void refresh_link(app::App& app, app::Color32 colour);
float refresh_link_width();

// The side panel's foot, `width` wide: the account card, and above it the newer-Corvane
// link while one is known. Its height, for placing it at the panel's bottom.
float account_footer_height(const app::App& app);
void account_footer(app::App& app, const Images& images, float width);

// The card's two lines, cut to `width` where `view` says: the title as a caption, the
// subtitle in small text of that colour.
void account_text(const app::AccountCardView& view, app::Color32 subtitle_colour, float width);
// The card's settings button, with "Settings and activity" as its hover text; true on a click.
bool settings_chip(const std::optional<Picture>& picture, bool badge);

}  // namespace corvane::gui
