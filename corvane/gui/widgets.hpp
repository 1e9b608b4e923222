#pragma once
// The small choice widgets the screens share, drawn by the theme rather than the toolkit:
// a radio button and a check box, each a 16-point icon (its mark 9 points), 7 points of
// space and the label, the whole row sensing the click at the interaction height.
//
// The label is outside text (team names, certificate labels): it is drawn as plain text
// and the widget's id is hashed from its bytes, never read for "##"/"###". Two rows of the
// same label share that id, so callers drawing lists push an id per row (PushID(int)).
#include <string_view>

namespace corvane::gui {

// Shows as chosen when `chosen`; true in the frame it is clicked.
bool radio(std::string_view label, bool chosen);

// Flips `checked` when clicked; true in that frame.
bool check_box(std::string_view label, bool& checked);

}  // namespace corvane::gui
