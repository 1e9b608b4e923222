#pragma once
// What the panels and dialogs hold. The connect prompt is the window's empty state; the
// side panel, the device tile and the bodies of the sheet, the confirm-off dialog and the
// prompt are their first, plain forms.
#include <optional>

#include "corvane/app/app.hpp"
#include "corvane/gui/frame.hpp"

namespace corvane::gui {

// The side panel's contents: the program's name, the devices (a click selects one), and
// at its foot the way to the settings sheet.
void side_panel_contents(app::App& app, const Images& images);

// The central column: the selected device, or the connect prompt when there is none.
void central_contents(app::App& app, const Images& images, float column_width, float available_height);

// "Connect your iPhone or iPad.", what to do, and "Look again", which lists the devices at once.
void connect_prompt(app::App& app, float available_height);

// The settings sheet's body; "Done" sets `close_request`.
void settings_sheet(app::App& app, float width, app::SheetPage& page, bool& close_request, float height);

// The confirm-off dialog's body; a button sets `decision`.
void confirm_off_body(app::ValidationSwitch which, std::optional<app::ConfirmDecision>& decision);

// The prompt's body, `width` wide: the question and Cancel. Returns the answer once the
// user decides.
std::optional<app::PromptAnswer> prompt_modal(app::PromptState& prompt, float width);

}  // namespace corvane::gui
