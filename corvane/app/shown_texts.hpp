#pragma once
// Every outside text the window may draw from its state: names of devices and teams,
// Apple IDs, typed settings, log lines, job steps and failures, release texts, prompt rows.
// The window's font atlas holds only the glyphs some text needed, so it looks at these
// once per frame to learn which it must add. The window's own words are not here: the
// atlas always holds their glyphs.
#include <functional>
#include <string_view>

#include "corvane/app/app.hpp"

namespace corvane::app {

void for_each_shown_text(const App& app, const std::function<void(std::string_view)>& visit);

}  // namespace corvane::app
