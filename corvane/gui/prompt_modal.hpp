#pragma once
// The prompt modal's body: the question a job waits on (a two-factor code, a developer
// team, the certificates that may be revoked) and the user's answer; and the header every
// dialog body opens with.
#include <string_view>

namespace corvane::gui {

// The eyebrow as an accent caption, the title in bold at 20 points, then 4 points of space.
void modal_header(std::string_view eyebrow, std::string_view title);

}  // namespace corvane::gui
