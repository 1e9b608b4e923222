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

// `one_line` for a text whose end is what tells it apart (a team id, an extension, a mail
// domain): the cut falls before byte `tail_start` of `without_controls(text)`, and the
// tail from there stays whole ("Jo Doe (TEAM0123AB)" → "Jo D… (TEAM0123AB)"). With
// `middle`, the part before the tail loses its middle instead of its end, half of the
// code points kept on either side ("certificate-name.p12" → "certi…name.p12"). Where the
// tail and "…" alone do not fit, or `tail_start` is 0 or past the end, it is `one_line`.
std::string one_line_keeping_tail(std::string_view text, std::size_t tail_start, bool middle, float max_width,
                                  const std::function<float(std::string_view)>& width_of);

}  // namespace platform::text
