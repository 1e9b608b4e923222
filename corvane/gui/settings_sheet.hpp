#pragma once
// The settings sheet's body (the Settings and Activity pages under a header with the page
// tabs and "Done") and the confirm-off dialog's body. The frame owns the dialogs themselves
// (their size, backdrop and closing).
#include <optional>

#include "corvane/app/app.hpp"
#include "corvane/gui/frame.hpp"

namespace corvane::gui {

// The name of the sheet's scroll area (a child window of kSheetWindow).
inline constexpr const char* kSheetBody = "corvane-sheet-body";

// The sheet's body, `width` by `height`: the header, then the page the flag names. The
// page tabs write `page`; "Done" sets `close_request`. Saves the settings once at the end
// of a frame in which a control changed them.
void settings_sheet(app::App& app, const Images& images, float width, app::SheetPage& page, bool& close_request,
                    float height);

// The confirm-off dialog's body; "Turn Off" and "Cancel" set `decision`.
void confirm_off_body(app::ValidationSwitch which, std::optional<app::ConfirmDecision>& decision);

}  // namespace corvane::gui
