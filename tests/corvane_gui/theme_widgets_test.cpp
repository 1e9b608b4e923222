// The themed widgets on a headless ImGui context: no window, no renderer; frames are
// built and their draw lists and responses inspected.
#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "corvane/gui/theme.hpp"
#include "tests/support/headless_imgui.hpp"
#include "tests/support/scoped_env.hpp"

namespace gui = corvane::gui;
namespace app = corvane::app;

namespace {

using corvane::testing::HeadlessImGui;

// Where the first widget of the test window sits: the window padding.
const ImVec2 kFirstControl(22 + 5, 22 + 5);

}  // namespace

TEST_F(HeadlessImGui, FontsAtEveryFaceInABoundedAtlas) {
  for (const auto& face : app::font_faces()) {
    ImFont* f = gui::font(face.weight, face.size);
    ASSERT_NE(f, nullptr);
    EXPECT_FLOAT_EQ(f->FontSize, face.size);
    EXPECT_EQ(f->ConfigData->OversampleH, face.size < 19 ? 2 : 1);
    EXPECT_NE(f->FindGlyphNoFallback(0x203A), nullptr);  // the link arrow
    EXPECT_NE(f->FindGlyphNoFallback(0x0416), nullptr);  // Cyrillic
    EXPECT_EQ(f->FindGlyphNoFallback(0x4E2D), nullptr);  // added only when a text needs it
    EXPECT_EQ(f->FallbackChar, 0xFFFD);
  }
  EXPECT_EQ(ImGui::GetIO().FontDefault, gui::font(app::FontWeight::Regular, 14));
  EXPECT_LE(atlas_width, 2048);
  EXPECT_LE(atlas_height, 2048);
}

TEST_F(HeadlessImGui, DisabledPrimaryButtonIsDrawnButNeverClicksOrPoints) {
  EXPECT_TRUE(click(kFirstControl, [] { return gui::primary_button("Install Halvex", true).clicked; }));
  EXPECT_EQ(cursor, ImGuiMouseCursor_Hand);

  EXPECT_FALSE(click(kFirstControl, [] { return gui::primary_button("Install Halvex", false).clicked; }));
  EXPECT_NE(cursor, ImGuiMouseCursor_Hand);
  // Still drawn: a filled rectangle and its label.
  EXPECT_GT(frame(kFirstControl, false, [] { gui::primary_button("Install Halvex", false); }), 20);
}

TEST_F(HeadlessImGui, ButtonSizesFollowTheLabel) {
  ImVec2 primary, secondary, link;
  frame(ImVec2(-100, -100), false, [&] {
    gui::primary_button("Renew", true);
    primary = ImGui::GetItemRectSize();
    gui::secondary_button("Renew", true);
    secondary = ImGui::GetItemRectSize();
    gui::link_button("Renew", true);
    link = ImGui::GetItemRectSize();
  });
  ImFont* semibold = gui::font(app::FontWeight::Semibold, 14.5f);
  ImFont* medium = gui::font(app::FontWeight::Medium, 14);
  ImFont* regular = gui::font(app::FontWeight::Regular, 14.5f);
  EXPECT_FLOAT_EQ(primary.x, semibold->CalcTextSizeA(14.5f, FLT_MAX, 0, "Renew").x + 40);
  EXPECT_FLOAT_EQ(primary.y, 36);
  EXPECT_FLOAT_EQ(secondary.x, medium->CalcTextSizeA(14, FLT_MAX, 0, "Renew").x + 32);
  EXPECT_FLOAT_EQ(secondary.y, 32);
  const ImVec2 shown = regular->CalcTextSizeA(14.5f, FLT_MAX, 0, "Renew \u203A");
  EXPECT_FLOAT_EQ(link.x, shown.x);
  EXPECT_FLOAT_EQ(link.y, shown.y + 4);
}

TEST_F(HeadlessImGui, LinkUnderlineOnlyWhileHoveredAndEnabled) {
  const ImVec2 away(900, 600);
  const int enabled_away = frame(away, false, [] { gui::link_button("Look again", true); });
  const int enabled_over = frame(kFirstControl, false, [] { gui::link_button("Look again", true); });
  EXPECT_EQ(cursor, ImGuiMouseCursor_Hand);
  const int disabled_over = frame(kFirstControl, false, [] { gui::link_button("Look again", false); });
  EXPECT_NE(cursor, ImGuiMouseCursor_Hand);
  EXPECT_GT(enabled_over, enabled_away);
  EXPECT_EQ(disabled_over, enabled_away);
}

TEST_F(HeadlessImGui, OutsideTextIsNeitherFormatNorId) {
  // ImGui would restart the id at "###" and read "%s" as a format: two such labels
  // must still be two buttons.
  const char* first = "%s ##x ###y";
  const char* second = "%n%n ###y";
  float second_y = 0;
  frame(ImVec2(-100, -100), false, [&] {
    gui::primary_button(first, true);
    gui::primary_button(second, true);
    second_y = ImGui::GetItemRectMin().y;
  });
  const ImVec2 on_second(kFirstControl.x, second_y + 5);
  bool first_clicked = false;
  bool second_clicked = false;
  const auto both = [&] {
    first_clicked |= gui::primary_button(first, true).clicked;
    second_clicked |= gui::primary_button(second, true).clicked;
    return false;
  };
  click(on_second, both);
  EXPECT_FALSE(first_clicked);
  EXPECT_TRUE(second_clicked);
}

TEST_F(HeadlessImGui, TwoToneHeadingStacksWithoutSpacing) {
  float one = 0, two = 0;
  frame(ImVec2(-100, -100), false, [&] {
    gui::two_tone_heading("Connect your iPhone", std::nullopt, 36);
    one = ImGui::GetItemRectSize().y;
    gui::two_tone_heading("Connect your iPhone", std::string_view("or iPad."), 36);
    two = ImGui::GetItemRectSize().y;
  });
  const float line = gui::font(app::FontWeight::Bold, 36)->FontSize;
  EXPECT_FLOAT_EQ(one, line);
  EXPECT_FLOAT_EQ(two, 2 * line);
}

TEST_F(HeadlessImGui, SpinnerAsksForTheNextFrame) {
  (void)gui::take_repaint_request();
  frame(ImVec2(-100, -100), false, [] {
    gui::spinner(ImGui::GetWindowDrawList(), gui::current_palette().text_secondary, ImVec2(100, 100), 10);
  });
  const auto repaint = gui::take_repaint_request();
  ASSERT_TRUE(repaint.has_value());
  EXPECT_DOUBLE_EQ(*repaint, 0.083);
  EXPECT_FALSE(gui::take_repaint_request().has_value());
}

TEST_F(HeadlessImGui, TextFieldEditsInPlace) {
  std::string text;
  const ImVec2 in_field(kFirstControl.x + 20, kFirstControl.y + 5);
  gui::TextFieldResponse response;
  float width = 0;
  click(in_field, [&] {
    response = gui::text_field(text, "name@example.com", false, 320);
    width = ImGui::GetItemRectSize().x;
    return false;
  });
  EXPECT_FLOAT_EQ(width, 320);
  ImGui::GetIO().AddInputCharactersUTF8("a@b");
  frame(in_field, false, [&] { response = gui::text_field(text, "name@example.com", false, 320); });
  EXPECT_EQ(text, "a@b");
  EXPECT_TRUE(response.edited);
  EXPECT_TRUE(response.active);
}

TEST(ThemeChoice, EnvironmentThenDesktop) {
  struct Case {
    std::optional<std::string> env;
    std::optional<std::uint32_t> desktop;
    bool dark;
    bool asks_desktop;
  };
  const Case cases[] = {
      {"dark", 2u, true, false},          {"light", 1u, false, false},
      {"Dark", std::nullopt, false, true}, {"Dark", 1u, true, true},
      {"", 1u, true, true},               {std::nullopt, 0u, false, true},
      {"\xff", 1u, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.env.value_or("(unset)"));
    corvane::testing::ScopedEnv env("CORVANE_THEME", c.env);
    ImGui::CreateContext();
    int asked = 0;
    gui::install_theme([&] {
      ++asked;
      return c.desktop;
    });
    EXPECT_EQ(gui::theme_is_dark(), c.dark);
    EXPECT_EQ(asked, c.asks_desktop ? 1 : 0);
    const ImVec4 bg = ImGui::GetStyle().Colors[ImGuiCol_WindowBg];
    EXPECT_FLOAT_EQ(bg.x, c.dark ? 0.0f : 1.0f);
    EXPECT_EQ(gui::current_palette().background, app::palette(c.dark).background);
    ImGui::DestroyContext();
  }
}

TEST(ThemeStyle, TablesOfBothThemes) {
  for (bool dark : {false, true}) {
    SCOPED_TRACE(dark ? "dark" : "light");
    const ImGuiStyle s = gui::build_style(dark);
    EXPECT_FLOAT_EQ(s.FrameRounding, 10);
    EXPECT_FLOAT_EQ(s.WindowRounding, 18);
    EXPECT_FLOAT_EQ(s.PopupRounding, 12);
    EXPECT_FLOAT_EQ(s.ItemSpacing.x, 8);
    EXPECT_FLOAT_EQ(s.ItemSpacing.y, 8);
    EXPECT_FLOAT_EQ(s.WindowPadding.x, 22);
    EXPECT_FLOAT_EQ(s.FramePadding.x, 14);
    const auto& p = app::palette(dark);
    const auto same = [](ImVec4 a, ImVec4 b) {
      return std::abs(a.x - b.x) < 1e-6 && std::abs(a.y - b.y) < 1e-6 && std::abs(a.z - b.z) < 1e-6 &&
             std::abs(a.w - b.w) < 1e-6;
    };
    EXPECT_TRUE(same(s.Colors[ImGuiCol_Text], gui::to_vec4(p.text)));
    EXPECT_TRUE(same(s.Colors[ImGuiCol_Border], gui::to_vec4(p.hairline)));
    EXPECT_TRUE(same(s.Colors[ImGuiCol_FrameBg], gui::to_vec4(p.surface)));
    EXPECT_TRUE(same(s.Colors[ImGuiCol_FrameBgHovered], gui::to_vec4(app::theme_colors(dark).hovered_fill)));
    EXPECT_TRUE(same(s.Colors[ImGuiCol_FrameBgActive], gui::to_vec4(p.border)));
    EXPECT_TRUE(same(s.Colors[ImGuiCol_TextSelectedBg], gui::to_vec4(app::theme_colors(dark).selection_fill)));
  }
}

TEST_F(HeadlessImGui, ProbeRecordsEachThemedWidgetAndClicksItByLabel) {
  std::string typed;
  bool installed = false;
  const auto body = [&] {
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
    ImGui::Begin("test", nullptr, ImGuiWindowFlags_NoDecoration);
    installed |= gui::primary_button("Install Halvex", true).clicked;
    gui::secondary_button("Cancel", false);
    gui::link_button("Look again", true);
    gui::text_field(typed, "name@example.com", false, 200);
    ImGui::End();
  };
  click_item("Install Halvex", "button", body);
  EXPECT_TRUE(installed);
  // Only the last frame's items, in drawing order, each where it was drawn.
  ASSERT_EQ(probe.items().size(), 4u);
  const gui::ProbedItem* cancel = probe.find("Cancel");
  ASSERT_NE(cancel, nullptr);
  EXPECT_FALSE(cancel->enabled);
  EXPECT_EQ(probe.items()[0].state, "hovered");  // the pointer is still over it
  EXPECT_TRUE(probe.items()[0].has_state("hovered"));
  EXPECT_FALSE(probe.items()[0].has_state("hover"));
  EXPECT_GT(cancel->min.y, probe.items()[0].max.y - 0.5f);
  EXPECT_EQ(probe.find("Look again", "link")->kind, "link");
  EXPECT_EQ(probe.find("name@example.com", "field")->max.x - probe.find("name@example.com", "field")->min.x, 200);
  EXPECT_EQ(probe.find("Install Halvex", "link"), nullptr);
}

TEST(ItemProbe, JsonKeepsOutsideTextAsText) {
  gui::ItemProbe probe;
  probe.record({"row", "%s \"iPad\"\n\xff", ImVec2(1, 2), ImVec2(3.5f, 4), false, "selected hovered"});
  const std::string json = probe.to_json();
  EXPECT_NE(json.find(R"("label": "%s \"iPad\"\n)" "\xef\xbf\xbd" R"(")"), std::string::npos) << json;
  EXPECT_NE(json.find(R"("enabled": false)"), std::string::npos) << json;
  EXPECT_NE(json.find("3.5"), std::string::npos) << json;
}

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
