#pragma once
// Text in the order its glyphs are laid from left to right. The toolkit draws code points
// as they come, so a right-to-left run (Hebrew, Arabic) would show reversed and Arabic
// letters unjoined: each line goes through the Unicode bidirectional algorithm and
// Arabic joining (GNU FriBidi) first, Arabic letters becoming their presentation forms.
// Lines are cut and wrapped on the logical text; only the line to draw is reordered.
#include <optional>
#include <string>
#include <string_view>

namespace corvane::gui {

enum class TextDirection { LeftToRight, RightToLeft };

// Whether the text holds anything the algorithm would move or shape: right-to-left
// letters or explicit direction marks. Cheap for the common case (ASCII and scripts
// written left to right).
bool has_right_to_left(std::string_view utf8);

// The paragraph's direction from its first strong letter; left to right without one.
TextDirection paragraph_direction(std::string_view utf8);

// One line in visual order: `line` itself when nothing in it moves, else the reordered
// and shaped text in `storage`. The base direction is `paragraph`'s, or the line's own
// without one (a line is then its own paragraph). Direction marks, joiners and the fill
// left by a ligature are dropped: no font draws them.
std::string_view visual_order(std::string_view line, std::string& storage,
                              std::optional<TextDirection> paragraph = std::nullopt);

}  // namespace corvane::gui
