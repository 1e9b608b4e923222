#pragma once
// The settings sheet's body (the Settings and Activity pages under a header with the page
// tabs and "Done") and the confirm-off dialog's body, with the sheet's own widgets: the
// segmented control and the file row. The frame owns the dialogs themselves (their size,
// backdrop and closing).
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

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

// A pill of two segments under the id `id`; returns the index of a clicked segment other
// than `selected`.
std::optional<std::size_t> segmented_control(std::string_view id, std::span<const std::string_view> labels,
                                             std::size_t selected);

// A box `width` wide showing the file's name (cut to fit) or the placeholder, and
// "Choose"; true when clicked. `label` names the row (its id and its probe label).
bool file_row(std::string_view label, const std::optional<std::string>& file_name, std::string_view placeholder,
              float width);

}  // namespace corvane::gui
