#pragma once
// The device tile: the selected device, its Halvex with install, update and renew, the
// running job's progress, the signature and UniqueID blocks and the newest release.
#include "corvane/app/app.hpp"
#include "corvane/app/screen_views.hpp"
#include "corvane/gui/frame.hpp"

namespace corvane::gui {

// Draws the tile `width` wide at the cursor, or the connect prompt when no listed device
// is selected. Its buttons start installs and open the settings.
void device_tile(app::App& app, const Images& images, float width, float available_height);

// One status block `width` wide: the caption, the value in its colour and the detail,
// padded at its foot to `min_height`. Returns its unpadded height.
float info_block(std::string_view caption, const app::InfoValue& value, float width, float min_height);

}  // namespace corvane::gui
