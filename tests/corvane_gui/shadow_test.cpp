// The dialogs' shadow mesh on a headless ImGui context, read back from the draw list.
#include <gtest/gtest.h>
#include <imgui.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "corvane/gui/shadow.hpp"
#include "tests/support/headless_imgui.hpp"

namespace gui = corvane::gui;
namespace app = corvane::app;

using corvane::testing::HeadlessImGui;

// The shadow's mesh, read back as triangles, against the layered rounded rectangles it
// stands for: at each sampled point no two triangles overlap (each pixel is painted
// once), the alpha is what the layers blended over each other would give, and what the
// opaque dialog covers is left out.
TEST_F(HeadlessImGui, ShadowPaintsTheLayersDepthOncePerPixelAroundTheDialog) {
  struct Case {
    const char* name;
    app::Shadow shadow;
  };
  const Case cases[] = {
      {"dark window", {0, 14, 40, 150}},
      {"light window", {0, 14, 40, 26}},
      {"centred", {0, 0, 40, 150}},
      {"offset past its rounding", {30, -25, 20, 120}},
  };
  // A dialog at fractional coordinates, as centred dialogs are.
  const ImVec2 min(100.25f, 80.5f), max(500.75f, 380.5f);
  const float rounding = 20;
  struct Triangle {
    ImVec2 a, b, c;
    float alpha_a, alpha_b, alpha_c;
  };
  const auto distance = [](ImVec2 p, ImVec2 lo, ImVec2 hi) {
    const float dx = std::max({lo.x - p.x, 0.0f, p.x - hi.x});
    const float dy = std::max({lo.y - p.y, 0.0f, p.y - hi.y});
    return std::hypot(dx, dy);
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Triangle> triangles;
    frame(kNowhere, false, [&] {
      ImDrawList* dl = ImGui::GetWindowDrawList();
      const int idx_start = dl->IdxBuffer.Size;
      gui::draw_shadow(dl, min, max, rounding, c.shadow);
      const auto vertex = [&](int i) { return dl->VtxBuffer[dl->IdxBuffer[i]]; };
      for (int i = idx_start; i + 2 < dl->IdxBuffer.Size; i += 3) {
        const ImDrawVert a = vertex(i), b = vertex(i + 1), v = vertex(i + 2);
        const auto alpha = [](ImU32 col) { return static_cast<float>((col >> IM_COL32_A_SHIFT) & 0xff) / 255.0f; };
        triangles.push_back({a.pos, b.pos, v.pos, alpha(a.col), alpha(b.col), alpha(v.col)});
      }
    });
    ASSERT_FALSE(triangles.empty());

    const float share = std::floor(c.shadow.alpha / 8.0f + 0.5f) / 255.0f;
    const float reach = c.shadow.blur / 2;
    const ImVec2 base_min(min.x + c.shadow.offset_x + rounding, min.y + c.shadow.offset_y + rounding);
    const ImVec2 base_max(max.x + c.shadow.offset_x - rounding, max.y + c.shadow.offset_y - rounding);
    const ImVec2 dialog_min(min.x + rounding, min.y + rounding), dialog_max(max.x - rounding, max.y - rounding);
    int checked = 0;
    // Lines across the dialog, its edges and its corners, at steps that never land on a
    // triangle's edge exactly.
    std::vector<ImVec2> points;
    for (float t = -80.13f; t < 480; t += 0.731f) {
      points.emplace_back(min.x + t, min.y + 150.37f);       // across, through the middle
      points.emplace_back(min.x + 200.29f, min.y + t);       // down, through the middle
      points.emplace_back(min.x + t * 0.83f, min.y + t * 0.61f);  // through the top-left corner
      points.emplace_back(max.x - t * 0.79f, max.y + 50 - t * 0.57f);  // through the bottom-right one
    }
    for (const ImVec2 p : points) {
      float painted = 0;
      int covering = 0;
      for (const Triangle& t : triangles) {
        const float area = (t.b.x - t.a.x) * (t.c.y - t.a.y) - (t.c.x - t.a.x) * (t.b.y - t.a.y);
        if (std::fabs(area) < 1e-6f) continue;
        const float u = ((t.b.x - p.x) * (t.c.y - p.y) - (t.c.x - p.x) * (t.b.y - p.y)) / area;
        const float v = ((t.c.x - p.x) * (t.a.y - p.y) - (t.a.x - p.x) * (t.c.y - p.y)) / area;
        const float w = 1 - u - v;
        if (u < 0 || v < 0 || w < 0) continue;
        ++covering;
        painted = u * t.alpha_a + v * t.alpha_b + w * t.alpha_c;
      }
      ASSERT_LE(covering, 1) << "painted twice at " << p.x << "," << p.y;
      const float from_dialog = distance(p, dialog_min, dialog_max);
      if (from_dialog < rounding - 1) {
        // Under the opaque dialog: skipped wherever the shadow's own middle lies too.
        if (distance(p, base_min, base_max) < rounding - std::hypot(c.shadow.offset_x, c.shadow.offset_y) - 1) {
          EXPECT_EQ(covering, 0) << "under the dialog at " << p.x << "," << p.y;
        }
        continue;
      }
      if (from_dialog < rounding + 1) continue;  // the dialog's own antialiased edge
      // The layers' depth here, away from their one-pixel edges.
      const float d = distance(p, base_min, base_max);
      int layers = 0;
      bool near_edge = false;
      for (int i = 0; i < 8; ++i) {
        const float edge = rounding + reach * (1.0f - i / 8.0f);
        if (std::fabs(d - edge) < 1.0f) near_edge = true;  // the ramp, and the arcs' chords
        if (d < edge) ++layers;
      }
      if (near_edge) continue;
      const float want = 1.0f - std::pow(1.0f - share, static_cast<float>(layers));
      if (layers == 0) {
        EXPECT_EQ(covering, 0) << "beyond the reach at " << p.x << "," << p.y;
      } else {
        EXPECT_EQ(covering, 1) << "unpainted at " << p.x << "," << p.y;
        EXPECT_NEAR(painted, want, 1.5f / 255) << "at " << p.x << "," << p.y << ", " << layers << " layers";
      }
      ++checked;
    }
    EXPECT_GT(checked, 500);
  }
}
