// The radio button and the check box on a headless ImGui context: clicks, the row they
// take, and ids that neither read "##" in outside text nor collide across pushed rows.
#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <string>

#include "corvane/gui/theme.hpp"
#include "corvane/gui/widgets.hpp"
#include "tests/support/headless_imgui.hpp"

namespace gui = corvane::gui;

namespace {

using Widgets = corvane::testing::HeadlessImGui;

// The test window's first item: its padding.
const ImVec2 kFirst(22 + 5, 22 + 10);

float label_width(const char* text) {
  ImFont* f = gui::font(corvane::app::FontWeight::Regular, 14);
  return f->CalcTextSizeA(14, FLT_MAX, 0, text).x;
}

}  // namespace

TEST_F(Widgets, CheckBoxFlipsOnEachClickAndSaysSo) {
  bool checked = false;
  int changes = 0;
  const auto box = [&] {
    const bool changed = gui::check_box("Remember the password", checked);
    changes += changed ? 1 : 0;
    return changed;
  };
  EXPECT_TRUE(click(kFirst, box));
  EXPECT_TRUE(checked);
  EXPECT_EQ(cursor, ImGuiMouseCursor_Hand);
  EXPECT_TRUE(click(kFirst, box));
  EXPECT_FALSE(checked);
  EXPECT_EQ(changes, 2);
  // Hovering alone changes nothing.
  frame(kFirst, false, box);
  EXPECT_FALSE(checked);
  EXPECT_EQ(changes, 2);
}

TEST_F(Widgets, RadioReportsTheClickAndLeavesTheChoiceToTheCaller) {
  for (bool chosen : {false, true}) {
    SCOPED_TRACE(chosen);
    EXPECT_TRUE(click(kFirst, [&] { return gui::radio("Jo Doe  (TEAM000001)", chosen); }));
  }
  EXPECT_FALSE(click(ImVec2(600, 600), [&] { return gui::radio("Jo Doe  (TEAM000001)", false); }));
}

TEST_F(Widgets, TheRowIsIconSpaceAndTheWholeLabelAtTheInteractionHeight) {
  // "##" and "###" are text here: nothing of the label is hidden or taken as an id.
  for (const char* text : {"Jo Doe", "%s ##x ###y"}) {
    SCOPED_TRACE(text);
    ImVec2 radio_size, box_size;
    bool checked = false;
    frame(ImVec2(-100, -100), false, [&] {
      gui::radio(text, false);
      radio_size = ImGui::GetItemRectSize();
      gui::check_box(text, checked);
      box_size = ImGui::GetItemRectSize();
    });
    EXPECT_FLOAT_EQ(radio_size.x, 16 + 7 + label_width(text));
    EXPECT_FLOAT_EQ(radio_size.y, 30);
    EXPECT_FLOAT_EQ(box_size.x, radio_size.x);
    EXPECT_FLOAT_EQ(box_size.y, 30);
  }
}

TEST_F(Widgets, RowsOfOneLabelUnderPushedIdsAnswerApart) {
  // Two certificates of one label: a click on the second ticks only the second.
  bool ticked[2] = {false, false};
  const ImVec2 second(kFirst.x, kFirst.y + 30 + 8);
  const auto rows = [&] {
    bool any = false;
    for (int i = 0; i < 2; ++i) {
      ImGui::PushID(i);
      any |= gui::check_box("Corvane on laptop", ticked[i]);
      ImGui::PopID();
    }
    return any;
  };
  EXPECT_TRUE(click(second, rows));
  EXPECT_FALSE(ticked[0]);
  EXPECT_TRUE(ticked[1]);
}
