// The themed widgets on a headless ImGui context: no window, no renderer; frames are
// built and their draw lists and responses inspected.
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

namespace {

using corvane::testing::HeadlessImGui;

// Where the first widget of the test window sits: the window padding.
const ImVec2 kFirst(22 + 5, 22 + 5);

}  // namespace

// Walks the whole type scale, so a face added to the table is checked too. Asking for a face's own
// size must return that face unscaled, with two horizontal samples a pixel below 19 and one from
// 19 up: 14.5 has 2, 36 has 1.
TEST_F(HeadlessImGui, FontsAtEveryFaceInABoundedAtlas) {
  for (const auto& face : app::font_faces()) {
    ImFont* f = gui::font(face.weight, face.size);
    ASSERT_NE(f, nullptr);
    EXPECT_FLOAT_EQ(f->FontSize, face.size);
    EXPECT_EQ(f->ConfigData->OversampleH, face.size < 19 ? 2 : 1);
    // The NoFallback lookup returns null for an absent glyph. FindGlyph would hand back the
    // fallback glyph, and neither presence nor absence could be told.
    EXPECT_NE(f->FindGlyphNoFallback(0x203A), nullptr);  // the link arrow
    EXPECT_NE(f->FindGlyphNoFallback(0x0416), nullptr);  // Cyrillic
    EXPECT_EQ(f->FindGlyphNoFallback(0x4E2D), nullptr);  // added only when a text needs it
    EXPECT_EQ(f->FallbackChar, 0xFFFD);
  }
  EXPECT_EQ(ImGui::GetIO().FontDefault, gui::font(app::FontWeight::Regular, 14));
  EXPECT_LE(atlas_width, 2048);
  EXPECT_LE(atlas_height, 2048);
}

// One rule picks the face for a size, for the widgets and the labels alike: the face of
// that size, else the next larger one (scaled down), else the largest of the weight.
TEST_F(HeadlessImGui, AFaceForEverySizeFromTheAtlasWithoutGrowingIt) {
  struct Case {
    app::FontWeight weight;
    float size;
    float face;
  };
  // Regular 14.2 has no face and goes up to 14.5. Regular 16 and Bold 40 lie past the largest face
  // of their weight and come down to 15 and 36.
  const Case cases[] = {
      {app::FontWeight::Regular, 14, 14},     {app::FontWeight::Regular, 14.2f, 14.5f},
      {app::FontWeight::Regular, 9, 11.5f},   {app::FontWeight::Regular, 16, 15},
      {app::FontWeight::Medium, 13.5f, 14},   {app::FontWeight::Semibold, 16, 17},
      {app::FontWeight::Bold, 19, 20},        {app::FontWeight::Bold, 21, 22},
      {app::FontWeight::Bold, 30, 36},        {app::FontWeight::Bold, 40, 36},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    const ImFont* f = gui::font(c.weight, c.size);
    ASSERT_NE(f, nullptr);
    EXPECT_FLOAT_EQ(f->FontSize, c.face);
    // The same pointer, not just the same size: a size between faces shares a face already in the
    // atlas.
    EXPECT_EQ(f, gui::font(c.weight, c.face));
  }
  // A label at a size between faces is drawn at that size, and text_width measures it so.
  ImVec2 drawn;
  float measured = 0;
  frame(kNowhere, false, [&] {
    gui::unwrapped_label(app::FontWeight::Bold, 21, gui::current_palette().text, "Not on this device yet.");
    drawn = ImGui::GetItemRectSize();
    measured = gui::text_width(app::FontWeight::Bold, 21, "Not on this device yet.");
  });
  EXPECT_FLOAT_EQ(drawn.y, 21);
  EXPECT_FLOAT_EQ(drawn.x, measured);
  // Size 21 is drawn from the 22 face scaled by 21/22, so it must come out narrower. Returning the
  // face's own unscaled width would make the two equal.
  EXPECT_LT(measured, gui::text_width(app::FontWeight::Bold, 22, "Not on this device yet."));
}

// Both clicks use the same point and label, and only the enabled flag changes, so that flag alone
// accounts for the difference in click and cursor.
TEST_F(HeadlessImGui, DisabledPrimaryButtonIsDrawnButNeverClicksOrPoints) {
  EXPECT_TRUE(click(kFirst, [] { return gui::primary_button("Install Halvex", true).clicked; }));
  EXPECT_EQ(cursor, ImGuiMouseCursor_Hand);

  EXPECT_FALSE(click(kFirst, [] { return gui::primary_button("Install Halvex", false).clicked; }));
  EXPECT_NE(cursor, ImGuiMouseCursor_Hand);
  // Still drawn: a filled rectangle and its label.
  EXPECT_GT(frame(kFirst, false, [] { gui::primary_button("Install Halvex", false); }), 20);
}

TEST_F(HeadlessImGui, ButtonSizesFollowTheLabel) {
  ImVec2 primary, secondary, link;
  // The pointer is kept outside the window so that nothing is hovered. GetItemRectSize reports the
  // last item, so each size is read before the next button is drawn.
  frame(ImVec2(-100, -100), false, [&] {
    gui::primary_button("Renew", true);
    primary = ImGui::GetItemRectSize();
    gui::secondary_button("Renew", true);
    secondary = ImGui::GetItemRectSize();
    gui::link_button("Renew", true);
    link = ImGui::GetItemRectSize();
  });
  // The expected widths are measured with the face and size each kind of button uses; a button
  // that changes its weight or size fails here even if its padding stays.
  ImFont* semibold = gui::font(app::FontWeight::Semibold, 14.5f);
  ImFont* medium = gui::font(app::FontWeight::Medium, 14);
  ImFont* regular = gui::font(app::FontWeight::Regular, 14.5f);
  EXPECT_FLOAT_EQ(primary.x, semibold->CalcTextSizeA(14.5f, FLT_MAX, 0, "Renew").x + 40);
  EXPECT_FLOAT_EQ(primary.y, 36);
  EXPECT_FLOAT_EQ(secondary.x, medium->CalcTextSizeA(14, FLT_MAX, 0, "Renew").x + 32);
  EXPECT_FLOAT_EQ(secondary.y, 32);
  // A link draws its arrow after the label, so the arrow counts in the width. It has no side
  // padding and stands 4 taller than its text.
  const ImVec2 shown = regular->CalcTextSizeA(14.5f, FLT_MAX, 0, "Renew \u203A");
  EXPECT_FLOAT_EQ(link.x, shown.x);
  EXPECT_FLOAT_EQ(link.y, shown.y + 4);
}

// Compares how much each frame draws: hovering an enabled link must add something, while a hovered
// disabled link must draw exactly as much as an enabled one left alone.
TEST_F(HeadlessImGui, LinkUnderlineOnlyWhileHoveredAndEnabled) {
  const ImVec2 away(900, 600);
  const int enabled_away = frame(away, false, [] { gui::link_button("Look again", true); });
  const int enabled_over = frame(kFirst, false, [] { gui::link_button("Look again", true); });
  EXPECT_EQ(cursor, ImGuiMouseCursor_Hand);
  const int disabled_over = frame(kFirst, false, [] { gui::link_button("Look again", false); });
  EXPECT_NE(cursor, ImGuiMouseCursor_Hand);
  EXPECT_GT(enabled_over, enabled_away);
  EXPECT_EQ(disabled_over, enabled_away);
}

TEST_F(HeadlessImGui, OutsideTextIsNeitherFormatNorId) {
  // ImGui would restart the id at "###" and read "%s" as a format: two such labels
  // must still be two buttons.
  const char* first = "%s ##x ###y";
  // Both labels end in "###y", which is all ImGui would hash for the id, so passing them through
  // unchanged would give the two buttons one id.
  const char* second = "%n%n ###y";
  // A first frame only lays the buttons out, to learn where the second one sits before it is
  // clicked.
  float second_y = 0;
  frame(ImVec2(-100, -100), false, [&] {
    gui::primary_button(first, true);
    gui::primary_button(second, true);
    second_y = ImGui::GetItemRectMin().y;
  });
  const ImVec2 on_second(kFirst.x, second_y + 5);
  bool first_clicked = false;
  bool second_clicked = false;
  const auto both = [&] {
    // A click spans several frames and is reported in just one of them, so the results are
    // gathered with |=; plain assignment would lose it to a later frame.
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
    // Both lines must count as one item, for the size read next to cover them: 2 * 36 = 72. An
    // item spacing of 8 between them would give 80.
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
  // Taking the request also clears it, so the second take below must find nothing.
  const auto repaint = gui::take_repaint_request();
  ASSERT_TRUE(repaint.has_value());
  EXPECT_DOUBLE_EQ(*repaint, 0.083);
  EXPECT_FALSE(gui::take_repaint_request().has_value());
}

TEST_F(HeadlessImGui, TextFieldEditsInPlace) {
  std::string text;
  const ImVec2 in_field(kFirst.x + 20, kFirst.y + 5);
  gui::TextFieldResponse response;
  float width = 0;
  // The click gives the field the keyboard focus. The characters are queued only afterwards, and
  // the next frame delivers them to the active field; the field must keep its id between frames
  // for that.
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
  // Only the exact words "dark" and "light" decide without asking the desktop. "Dark", an empty
  // value and a byte that is not UTF-8 count as no choice: the desktop's 1 then gives dark, and 0
  // or no answer gives light.
  const Case cases[] = {
      {"dark", 2u, true, false},          {"light", 1u, false, false},
      {"Dark", std::nullopt, false, true}, {"Dark", 1u, true, true},
      {"", 1u, true, true},               {std::nullopt, 0u, false, true},
      {"\xff", 1u, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.env.value_or("(unset)"));
    corvane::testing::ScopedEnv env("CORVANE_THEME", c.env);
    // Each case gets a context of its own, since install_theme writes into the current context's
    // style and one case's colours must not carry over to the next.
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

// The style is built as a value and inspected directly; this test creates no ImGui context.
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
    // Compares all four channels, alpha included, with a tolerance for the conversion to floats.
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
  // The body opens its own window over the whole display, and click_item finds the button in it by
  // label and kind instead of by a fixed position.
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
  // A state is matched as a whole word: "hovered" is found, its beginning "hover" is not.
  EXPECT_TRUE(probe.items()[0].has_state("hovered"));
  EXPECT_FALSE(probe.items()[0].has_state("hover"));
  EXPECT_GT(cancel->min.y, probe.items()[0].max.y - 0.5f);
  EXPECT_EQ(probe.find("Look again", "link")->kind, "link");
  EXPECT_EQ(probe.find("name@example.com", "field")->max.x - probe.find("name@example.com", "field")->min.x, 200);
  // The label exists, but on a button: when a kind is given, both must match.
  EXPECT_EQ(probe.find("Install Halvex", "link"), nullptr);
}

TEST(ItemProbe, JsonKeepsOutsideTextAsText) {
  gui::ItemProbe probe;
  // The label holds a format specifier, quotes, a newline and a byte that is not valid UTF-8, to
  // show that each reaches the JSON as text.
  probe.record({"row", "%s \"iPad\"\n\xff", ImVec2(1, 2), ImVec2(3.5f, 4), false, "selected hovered"});
  const std::string json = probe.to_json();
  // The raw literals expect a backslash followed by n, not a real newline. The bytes between them
  // are U+FFFD in UTF-8, which replaces the stray byte; they stand in an ordinary literal because
  // raw ones don't process escapes.
  EXPECT_NE(json.find(R"("label": "%s \"iPad\"\n)" "\xef\xbf\xbd" R"(")"), std::string::npos) << json;
  EXPECT_NE(json.find(R"("enabled": false)"), std::string::npos) << json;
  // Coordinates keep their fraction: 3.5 must not be cut to 3.
  EXPECT_NE(json.find("3.5"), std::string::npos) << json;
}
