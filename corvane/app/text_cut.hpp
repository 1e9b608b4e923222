#pragma once
// Where an outside text too long for its one line is cut, by what it is: the part that
// tells two of them apart survives. A team label keeps "(TEAMID)" and loses the end of
// its name, a file name keeps its extension and loses its middle, an Apple ID keeps
// "@domain" and loses the end of the name before it; any other text loses its end.
#include <functional>
#include <string>
#include <string_view>

namespace corvane::app {

enum class TextCut { End, TeamLabel, FileName, AppleId };

// `text` (control characters as U+FFFD) as it fits `max_width` by `width_of`, with "…"
// where it was cut (platform::text::one_line_keeping_tail). A text without the part its
// kind keeps (no "(…)" at its end, no extension, no "@") is cut at its end.
std::string cut_to_width(std::string_view text, TextCut cut, float max_width,
                         const std::function<float(std::string_view)>& width_of);

}  // namespace corvane::app
