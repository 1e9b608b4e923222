#pragma once
// Where a text is broken into lines for a given width: at blanks and after a hyphen
// between letters, never after a full stop or a comma inside a word, so a version number
// ("0.11.6.4") or an address ("http://127.0.0.1:9/latest") stays whole on its line; a
// single word wider than the whole line is broken where it must, between code points.
// Line feeds in the text end lines too.
#include <functional>
#include <string_view>
#include <vector>

namespace corvane::app {

// The lines, in order, as views into `text`, without the blanks at the breaks.
// `width_of` measures a piece of text on one line and must grow with it.
std::vector<std::string_view> wrap_lines(std::string_view text, float max_width,
                                         const std::function<float(std::string_view)>& width_of);

}  // namespace corvane::app
