#pragma once
// The prompt modal's body: the question a job waits on (a two-factor code, a developer
// team, the certificates that may be revoked) and the user's answer; and the header every
// dialog body opens with.
#include <optional>
#include <string_view>

#include "corvane/app/app.hpp"

namespace corvane::gui {

// The eyebrow as an accent caption, the title in bold at 20 points, then 4 points of space.
void modal_header(std::string_view eyebrow, std::string_view title);

// The prompt's body, `width` wide: the question, the input it needs and its buttons.
// Returns the answer in the frame the user decides (at most one per frame); none before.
// Edits the prompt's input state (code, chosen team, ticked certificates) in place.
std::optional<app::PromptAnswer> prompt_modal(app::PromptState& prompt, float width);

}  // namespace corvane::gui
