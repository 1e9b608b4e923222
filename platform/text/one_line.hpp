#pragma once
// Outside text (device names, team names, file names, errors) shown on one line of a
// given width: control characters can't break the line or steer the toolkit, and text too
// long for its room ends in "…" instead of running under the next widget.
#include <functional>
#include <string>
#include <string_view>

namespace platform::text {

// The text as UTF-8 with every ill-formed sequence and every control character (C0, DEL,
// C1) replaced by U+FFFD.
std::string without_controls(std::string_view text);

// `without_controls(text)`, cut at a code-point boundary and ended with "…" when it is
// wider than `max_width` as measured by `width_of`; only "…" when not even one code point
// fits beside it. `width_of` must grow with the text (a longer prefix is never narrower).
std::string one_line(std::string_view text, float max_width, const std::function<float(std::string_view)>& width_of);

}  // namespace platform::text
