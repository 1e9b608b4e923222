#include "corvane/gui/shadow.hpp"

#include <imgui_internal.h>

#include <algorithm>
#include <array>
#include <cmath>

namespace corvane::gui {

void draw_shadow(ImDrawList* draw_list, ImVec2 min, ImVec2 max, float rounding, const app::Shadow& shadow) {
  constexpr int kLayers = 8;
  constexpr int kArcSegments = 8;  // per corner: within 0.2 pixels of the arc at 40 points
  constexpr int kPerCorner = kArcSegments + 1;
  constexpr int kPoints = 4 * kPerCorner;
  constexpr int kContours = 2 * kLayers + 1;

  // Each layer adds an equal share of the alpha (as the GPU would blend it, in 8 bits): the
  // middle gets all of it, the blurred rim fades outwards. Layer i is the surface grown by
  // reach × (1 - i/8) with its rounding grown alike, so every layer's corners share their
  // centres, and the depth at a point depends only on its distance from one rectangle: the
  // offset surface less its rounding. So the layers are painted as one mesh of bands
  // between those distances, each pixel once, with the one-pixel ramp an antialiased edge
  // has at every layer's edge. (Filling the layers over each other, and under the opaque
  // dialog, was most of a dialog frame's cost on a software renderer.)
  const float share = std::floor(static_cast<float>(shadow.alpha) / kLayers + 0.5f) / 255.0f;
  const auto depth = [&](int layers) { return 1.0f - std::pow(1.0f - share, static_cast<float>(layers)); };
  const float reach = shadow.blur / 2;
  const float inset = std::clamp(rounding, 0.0f, std::max(std::min(max.x - min.x, max.y - min.y) / 2, 0.0f));
  const ImVec2 base_min(min.x + shadow.offset_x + inset, min.y + shadow.offset_y + inset);
  const ImVec2 base_max(max.x + shadow.offset_x - inset, max.y + shadow.offset_y - inset);

  // The contours, innermost first: each layer's edge (the smallest grow first) with its
  // ramp from the depth inside to the depth outside.
  struct Contour {
    float radius;
    float alpha;
  };
  std::array<Contour, kContours> contours{};
  for (int k = 0; k < kLayers; ++k) {
    const int layer = kLayers - 1 - k;
    const float edge = inset + reach * (1.0f - static_cast<float>(layer) / kLayers);
    contours[1 + 2 * k] = {edge - 0.5f, depth(layer + 1)};
    contours[2 + 2 * k] = {edge + 0.5f, depth(layer)};
  }
  // Inside this distance the dialog itself covers the shadow, however far it is offset.
  const float hidden = inset - std::hypot(shadow.offset_x, shadow.offset_y) - 1.0f;
  contours[0] = {std::clamp(hidden, 0.0f, std::max(contours[1].radius, 0.0f)), depth(kLayers)};
  for (int j = 1; j < kContours; ++j) contours[j].radius = std::max(contours[j].radius, contours[j - 1].radius);
  // Offset further than its rounding, the shadow's middle shows beside the dialog too.
  const bool middle = contours[0].radius <= 0 && base_min.x < base_max.x && base_min.y < base_max.y;

  // One point per arc step around the four corners (clockwise on screen from the
  // bottom-right one); consecutive corners' ends make the straight edges.
  const ImVec2 corners[4] = {base_max, ImVec2(base_min.x, base_max.y), base_min, ImVec2(base_max.x, base_min.y)};
  std::array<ImVec2, kPoints> centre{}, direction{};
  for (int c = 0; c < 4; ++c) {
    for (int step = 0; step <= kArcSegments; ++step) {
      const float angle = (static_cast<float>(c) + static_cast<float>(step) / kArcSegments) * IM_PI / 2;
      centre[c * kPerCorner + step] = corners[c];
      direction[c * kPerCorner + step] = ImVec2(std::cos(angle), std::sin(angle));
    }
  }

  const auto colour = [](float alpha) { return ImGui::ColorConvertFloat4ToU32(ImVec4(0, 0, 0, alpha)); };
  draw_list->PrimReserve((kContours - 1) * kPoints * 6 + (middle ? 6 : 0), kContours * kPoints + (middle ? 4 : 0));
  const ImDrawIdx first = static_cast<ImDrawIdx>(draw_list->_VtxCurrentIdx);
  const ImVec2 uv = draw_list->_Data->TexUvWhitePixel;
  for (const Contour& contour : contours) {
    const ImU32 col = colour(contour.alpha);
    for (int i = 0; i < kPoints; ++i) {
      draw_list->PrimWriteVtx(ImVec2(centre[i].x + direction[i].x * contour.radius,
                                     centre[i].y + direction[i].y * contour.radius),
                              uv, col);
    }
  }
  const auto at = [&](int contour, int point) {
    return static_cast<ImDrawIdx>(first + contour * kPoints + point % kPoints);
  };
  for (int j = 0; j + 1 < kContours; ++j) {
    for (int i = 0; i < kPoints; ++i) {
      draw_list->PrimWriteIdx(at(j, i));
      draw_list->PrimWriteIdx(at(j, i + 1));
      draw_list->PrimWriteIdx(at(j + 1, i + 1));
      draw_list->PrimWriteIdx(at(j, i));
      draw_list->PrimWriteIdx(at(j + 1, i + 1));
      draw_list->PrimWriteIdx(at(j + 1, i));
    }
  }
  if (middle) draw_list->PrimRect(base_min, base_max, colour(depth(kLayers)));
}

}  // namespace corvane::gui
