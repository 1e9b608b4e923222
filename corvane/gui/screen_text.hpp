#pragma once
// Small layout pieces the tile, the side panel and the main screen share: a label in a
// face and colour, and vertical space as the layouts count it.
#include <imgui.h>

#include <algorithm>
#include <cmath>
#include <string_view>

#include "corvane/gui/theme.hpp"

namespace corvane::gui {

// The face to draw `size` points with: the smallest registered one at least that large
// (drawn scaled down), else the largest. The big one-off sizes of the tile (19, 21, 30,
// 32, 40) come from faces the atlas already holds, so it stays small.
inline ImFont* face_for(app::FontWeight weight, float size) {
  float best = 0;
  float largest = 0;
  for (const auto& face : app::font_faces()) {
    if (face.weight != weight) continue;
    largest = std::max(largest, face.size);
    if (face.size >= size && (best == 0 || face.size < best)) best = face.size;
  }
  return font(weight, best != 0 ? best : largest != 0 ? largest : size);
}

// `text` as it is (never a format string) at `size` points in that weight and colour; it
// wraps at the current wrap position.
inline void label(app::FontWeight weight, float size, app::Color32 colour, std::string_view text) {
  ImFont* f = face_for(weight, size);
  ImGui::PushFont(f);
  const bool scaled = f->FontSize != size;
  if (scaled) ImGui::SetWindowFontScale(size / f->FontSize);
  ImGui::PushStyleColor(ImGuiCol_Text, to_vec4(colour));
  wrapped_text(text);
  ImGui::PopStyleColor();
  if (scaled) ImGui::SetWindowFontScale(1);
  ImGui::PopFont();
}

// `text` on one line whatever the current wrap position: figures and short values that a
// row has measured its room for.
inline void unwrapped_label(app::FontWeight weight, float size, app::Color32 colour, std::string_view text) {
  ImGui::PushTextWrapPos(-1.0f);
  label(weight, size, colour, text);
  ImGui::PopTextWrapPos();
}

// `points` more between the last item (and its spacing) and the next.
inline void add_space(float points) { ImGui::SetCursorPosY(ImGui::GetCursorPosY() + points); }

// The width of `text` on one line as label draws it: the same face, scaled alike, and
// rounded up to a whole point as the toolkit sizes a text item.
inline float text_width(app::FontWeight weight, float size, std::string_view text) {
  ImFont* f = face_for(weight, size);
  return std::ceil(f->CalcTextSizeA(size, FLT_MAX, 0, text.data(), text.data() + text.size()).x);
}

}  // namespace corvane::gui
