// The widget kit on a headless ImGui context: no window, no renderer; frames are built and
// their draw lists, responses and item probes inspected. The buttons, the link, the text
// field, the heading and the spinner; the radio button and the check box (clicks, the row
// they take, and ids that neither read "##" in outside text nor collide across pushed
// rows).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "corvane/gui/theme.hpp"
#include "corvane/gui/widgets.hpp"
#include "tests/support/headless_imgui.hpp"

namespace gui = corvane::gui;
namespace app = corvane::app;
using ::testing::HasSubstr;

namespace {

using corvane::testing::HeadlessImGui;
using Widgets = corvane::testing::HeadlessImGui;

// Where the first widget of the test window sits: the window padding.
const ImVec2 kFirstControl(22 + 5, 22 + 5);
// A point within the first choice row (30 high).
const ImVec2 kFirstRow(22 + 5, 22 + 10);

float label_width(const char* text) {
  ImFont* f = gui::font(app::FontWeight::Regular, 14);
  return f->CalcTextSizeA(14, FLT_MAX, 0, text).x;
}

}  // namespace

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
    response = gui::text_field(text, "name@example.com", 320);
    width = ImGui::GetItemRectSize().x;
    return false;
  });
  EXPECT_FLOAT_EQ(width, 320);
  ImGui::GetIO().AddInputCharactersUTF8("a@b");
  frame(in_field, false, [&] { response = gui::text_field(text, "name@example.com", 320); });
  EXPECT_EQ(text, "a@b");
  EXPECT_TRUE(response.edited);
  EXPECT_TRUE(response.active);
}

// A password is edited in its own buffer, which typing never outgrows: no edit moves it
// and leaves the old buffer unwiped. The toolkit's own copies of it (edit buffers, the
// text it began with) are wiped once the field lets go of the keyboard.
TEST_F(HeadlessImGui, PasswordFieldEditsInItsOwnBufferAndWipesTheToolkitsCopies) {
  platform::crypto::SecretString password;
  const ImVec2 in_field(kFirstControl.x + 20, kFirstControl.y + 5);
  const ImVec2 elsewhere(600, 600);
  gui::TextFieldResponse response;
  const auto field = [&] { response = gui::password_field(password, "Required", 320); };
  click(in_field, [&] {
    field();
    return false;
  });
  ASSERT_TRUE(response.active);
  const std::uint8_t* buffer = password.data();
  EXPECT_GE(password.capacity(), gui::kPasswordCapacity);

  const std::string first(100, 'p');
  ImGui::GetIO().AddInputCharactersUTF8(first.c_str());
  frame(in_field, false, field);
  EXPECT_EQ(password.text(), first);
  EXPECT_TRUE(response.edited);
  // Past the room: typing stops at its end, in the same buffer.
  const std::string more(300, 'q');
  ImGui::GetIO().AddInputCharactersUTF8(more.c_str());
  frame(in_field, false, field);
  EXPECT_EQ(password.size(), gui::kPasswordCapacity);
  EXPECT_EQ(password.text().substr(0, 100), first);
  EXPECT_EQ(password.data(), buffer);

  const ImGuiID id = ImGui::GetActiveID();
  const ImGuiInputTextState* editing = ImGui::GetInputTextState(id);
  ASSERT_NE(editing, nullptr);
  const ImWchar* edit_buffer = editing->TextW.Data;
  const std::size_t edit_bytes = static_cast<std::size_t>(editing->TextW.Capacity) * sizeof(ImWchar);
  static std::vector<std::pair<const void*, bool>> wiped;  // where, and whether all zeros then
  wiped.clear();
  platform::crypto::testing::observe_wipes([](const void* data, std::size_t size) {
    const auto* bytes = static_cast<const unsigned char*>(data);
    wiped.emplace_back(data, std::all_of(bytes, bytes + size, [](unsigned char b) { return b == 0; }));
  });
  frame(elsewhere, true, field);
  frame(elsewhere, false, field);
  platform::crypto::testing::observe_wipes(nullptr);
  EXPECT_FALSE(response.active);
  EXPECT_EQ(password.size(), gui::kPasswordCapacity);  // letting go keeps the text
  EXPECT_GT(edit_bytes, 2 * gui::kPasswordCapacity);
  EXPECT_NE(std::find(wiped.begin(), wiped.end(), std::pair<const void*, bool>(edit_buffer, true)), wiped.end());
  EXPECT_EQ(ImGui::GetInputTextState(id), nullptr);
  EXPECT_EQ(ImGui::GetCurrentContext()->InputTextState.TextW.Data, nullptr);
}

TEST_F(Widgets, CheckBoxFlipsOnEachClickAndSaysSo) {
  bool checked = false;
  int changes = 0;
  const auto box = [&] {
    const bool changed = gui::check_box("Remember the password", checked);
    changes += changed ? 1 : 0;
    return changed;
  };
  EXPECT_TRUE(click(kFirstRow, box));
  EXPECT_TRUE(checked);
  EXPECT_EQ(cursor, ImGuiMouseCursor_Hand);
  EXPECT_TRUE(click(kFirstRow, box));
  EXPECT_FALSE(checked);
  EXPECT_EQ(changes, 2);
  // Hovering alone changes nothing.
  frame(kFirstRow, false, box);
  EXPECT_FALSE(checked);
  EXPECT_EQ(changes, 2);
}

TEST_F(Widgets, RadioReportsTheClickAndLeavesTheChoiceToTheCaller) {
  for (bool chosen : {false, true}) {
    SCOPED_TRACE(chosen);
    EXPECT_TRUE(click(kFirstRow, [&] { return gui::radio("Jo Doe  (TEAM000001)", chosen); }));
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
  const ImVec2 second(kFirstRow.x, kFirstRow.y + 30 + 8);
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
    gui::text_field(typed, "name@example.com", 200);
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
  EXPECT_THAT(json, HasSubstr(R"("label": "%s \"iPad\"\n)" "\xef\xbf\xbd" R"(")"));
  EXPECT_THAT(json, HasSubstr(R"("enabled": false)"));
  EXPECT_THAT(json, HasSubstr("3.5"));
}
