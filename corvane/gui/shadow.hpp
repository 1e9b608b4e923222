#pragma once
// The soft shadow under the window's dialogs and pop-ups (ImGui 1.86 draws none itself).
#include <imgui.h>

#include "corvane/app/theme_values.hpp"

namespace corvane::gui {

// A soft shadow for a window or dialog: the look of layered translucent rounded
// rectangles, painted as one mesh that touches each pixel once and leaves out what the
// opaque dialog covers.
void draw_shadow(ImDrawList* draw_list, ImVec2 min, ImVec2 max, float rounding, const app::Shadow& shadow);

}  // namespace corvane::gui
