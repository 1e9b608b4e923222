#pragma once
// What the dialogs hold: the bodies of the sheet and the confirm-off dialog in their first,
// plain forms. The side panel and the central column are side_panel.hpp and
// main_screen.hpp; the prompt is prompt_modal.hpp.
#include <optional>

#include "corvane/app/app.hpp"
#include "corvane/gui/frame.hpp"

namespace corvane::gui {

// The settings sheet's body; "Done" sets `close_request`.
void settings_sheet(app::App& app, float width, app::SheetPage& page, bool& close_request, float height);

// The confirm-off dialog's body; a button sets `decision`.
void confirm_off_body(app::ValidationSwitch which, std::optional<app::ConfirmDecision>& decision);

}  // namespace corvane::gui
