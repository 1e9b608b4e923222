/*
 * Works out panel, margin and dialog sizes as pure functions of the space given; nothing is
 * stored, so the order of calls doesn't matter.
 */
#include "corvane/app/layout.hpp"

#include <algorithm>
#include <cmath>

namespace corvane::app::layout {

SidePanelWidths side_panel_widths(float screen_width) {
  SidePanelWidths w;
  w.min_width = 180;
  // Never below 200, so it stays above min_width and the clamps that use both get their bounds in
  // order.
  w.max_width = std::clamp(0.45f * screen_width, 200.0f, 420.0f);
  w.default_width = std::clamp(std::clamp(0.25f * screen_width, 200.0f, 260.0f), w.min_width, w.max_width);
  return w;
}

float clamp_side_panel_width(float wanted, float screen_width) {
  const SidePanelWidths w = side_panel_widths(screen_width);
  return std::clamp(wanted, w.min_width, w.max_width);
}

Margins central_margins(float screen_width) {
  const float side = screen_width < 760 ? 22.0f : 36.0f;
  return {side, side, 30, 12};
}

Column central_column(float available_width) {
  Column c;
  c.width = std::min(std::max(available_width, 0.0f), 1080.0f);
  // A negative available width counts as 0. For 1201 the column is 1080 wide and the offset is
  // floor(60.5) = 60.
  c.offset = std::floor((std::max(available_width, 0.0f) - c.width) / 2);
  return c;
}

Size sheet_size(float screen_width, float screen_height) {
  // The outer min beats the clamp's floor: at width 300 the clamp gives 260, but 300 - 64 = 236 is
  // used.
  return {std::min(std::clamp(screen_width - 96, 260.0f, 560.0f), screen_width - 64),
          std::min(std::clamp(screen_height - 162, 120.0f, 520.0f), screen_height - 146)};
}

float prompt_body_width(float screen_width) { return std::clamp(screen_width - 100, 240.0f, 380.0f); }

float connect_prompt_top_space(float available_height) {
  return round_to_32nds(std::max(0.28f * available_height, 24.0f));
}

float round_to_32nds(float points) { return std::round(points * 32) / 32; }

}  // namespace corvane::app::layout
