// The theme on a headless ImGui context: the atlas's faces and the one rule that picks a
// face for a size, the choice between the themes and their styles.
#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <cmath>
#include <string>

#include "corvane/gui/theme.hpp"
#include "corvane/gui/widgets.hpp"
#include "tests/support/headless_imgui.hpp"
#include "tests/support/scoped_env.hpp"

namespace gui = corvane::gui;
namespace app = corvane::app;

using corvane::testing::HeadlessImGui;

// Every face of the type scale, the one table the screens take their faces from, is
// rasterised at its own size and weight; the atlas holds nothing else but the toolkit's
// monospace face.
TEST_F(HeadlessImGui, FontsAtEveryFaceInABoundedAtlas) {
  const char* const weight_names[] = {"ui-regular ", "ui-medium ", "ui-semibold ", "ui-bold "};
  for (const auto& face : app::font_faces()) {
    SCOPED_TRACE(::testing::Message() << weight_names[static_cast<int>(face.weight)] << face.size);
    ImFont* f = gui::font(face.weight, face.size);
    ASSERT_NE(f, nullptr);
    EXPECT_FLOAT_EQ(f->FontSize, face.size);
    EXPECT_EQ(std::string(f->GetDebugName()).rfind(weight_names[static_cast<int>(face.weight)], 0), 0u)
        << f->GetDebugName();
    EXPECT_EQ(f->ConfigData->OversampleH, face.size < 19 ? 2 : 1);
    EXPECT_NE(f->FindGlyphNoFallback(0x203A), nullptr);  // the link arrow
    EXPECT_NE(f->FindGlyphNoFallback(0x0416), nullptr);  // Cyrillic
    EXPECT_EQ(f->FindGlyphNoFallback(0x4E2D), nullptr);  // added only when a text needs it
    EXPECT_EQ(f->FallbackChar, 0xFFFD);
  }
  EXPECT_EQ(ImGui::GetIO().FontDefault, gui::font(app::FontWeight::Regular, 14));
  EXPECT_EQ(ImGui::GetIO().Fonts->Fonts.Size, static_cast<int>(app::font_faces().size()) + 1);
  // One byte a pixel: 2048 by 2560 is 5 MiB of texture at one pixel a point.
  EXPECT_LE(atlas_width, 2048);
  EXPECT_LE(atlas_height, 2560);
}

// One rule picks the face for a size, for the widgets and the labels alike: the face of
// that size, else the next larger one (scaled down), else the largest of the weight.
TEST_F(HeadlessImGui, AFaceForEverySizeFromTheAtlasWithoutGrowingIt) {
  struct Case {
    app::FontWeight weight;
    float size;
    float face;
  };
  const Case cases[] = {
      {app::FontWeight::Regular, 14, 14},     {app::FontWeight::Regular, 14.2f, 14.5f},
      {app::FontWeight::Regular, 9, 11.5f},   {app::FontWeight::Regular, 16, 15},
      {app::FontWeight::Medium, 13.5f, 14},   {app::FontWeight::Semibold, 16, 17},
      {app::FontWeight::Bold, 18, 19},        {app::FontWeight::Bold, 23, 26},
      {app::FontWeight::Bold, 33, 36},        {app::FontWeight::Bold, 44, 40},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    const ImFont* f = gui::font(c.weight, c.size);
    ASSERT_NE(f, nullptr);
    EXPECT_FLOAT_EQ(f->FontSize, c.face);
    EXPECT_EQ(f, gui::font(c.weight, c.face));
  }
  // A label at a size between faces is drawn at that size, and text_width measures it so.
  ImVec2 drawn;
  float measured = 0;
  frame(kNowhere, false, [&] {
    gui::unwrapped_label({app::FontWeight::Bold, 23}, gui::current_palette().text, "Not on this device yet.");
    drawn = ImGui::GetItemRectSize();
    measured = gui::text_width({app::FontWeight::Bold, 23}, "Not on this device yet.");
  });
  EXPECT_FLOAT_EQ(drawn.y, 23);
  EXPECT_FLOAT_EQ(drawn.x, measured);
  EXPECT_LT(measured, gui::text_width({app::FontWeight::Bold, 26}, "Not on this device yet."));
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
