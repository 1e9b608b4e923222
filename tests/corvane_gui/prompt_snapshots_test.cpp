// The prompt modal's scenes under Xvfb, light and dark, at 980x680 and 600x440: every
// item of the modal inside it and the modal inside the window, and the fills that only
// the layout decides (the card, the primary button enabled and faded, the text field,
// chosen radios and ticked boxes against idle ones). Without xvfb-run the tests skip.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "corvane/app/theme_values.hpp"
#include "tests/corvane_gui/snapshot_support.hpp"

namespace app = corvane::app;
namespace gui = corvane::gui;
using namespace corvane::testing;

namespace {

const std::vector<std::string> kPromptScenes = {"prompt-2fa-devices", "prompt-2fa-text", "prompt-team", "prompt-team-long",
                                          "prompt-revoke", "prompt-revoke-many"};

std::vector<Shot> shots() { return every_shot(kPromptScenes, {"light", "dark"}, {{980, 680}, {600, 440}}); }

// The modal and the items drawn in it: the probe holds the panels' items first, then the
// dialog, then what its body drew.
struct Modal {
  gui::ProbedItem dialog;
  std::vector<gui::ProbedItem> items;
};

Modal modal_of(const std::vector<gui::ProbedItem>& probe) {
  Modal out;
  bool inside_dialog = false;
  for (const auto& item : probe) {
    if (item.kind == "dialog" && item.label == "corvane-prompt") {
      out.dialog = item;
      inside_dialog = true;
    } else if (inside_dialog) {
      out.items.push_back(item);
    }
  }
  EXPECT_TRUE(inside_dialog) << "no prompt dialog in the probe";
  return out;
}

std::vector<gui::ProbedItem> of_kind(const Modal& m, std::string_view kind) {
  std::vector<gui::ProbedItem> out;
  for (const auto& item : m.items) {
    if (item.kind == kind) out.push_back(item);
  }
  return out;
}


// The fill beside a button's label, clear of its rounded ends.
app::Color32 button_fill(const Image& image, const gui::ProbedItem& button) {
  const int y = px(button.centre().y);
  return image.dominant(px(button.min.x) + 9, y - 4, px(button.min.x) + 16, y + 4);
}

// A radio's or check box's icon: 16 points at the row's left, centred on its height.
ImVec2 icon_centre(const gui::ProbedItem& row) { return ImVec2(row.min.x + 8, row.centre().y); }

class PromptSnapshots : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (xvfb_missing()) return;
    taken = new std::string(take_snapshots(shots()));
  }
  static void TearDownTestSuite() {
    delete taken;
    taken = nullptr;
  }
  void SetUp() override {
    if (auto missing = xvfb_missing()) GTEST_SKIP() << *missing;
    ASSERT_NE(taken, nullptr);
    ASSERT_EQ(*taken, "");
  }
  static std::string* taken;
};

std::string* PromptSnapshots::taken = nullptr;

}  // namespace

TEST_F(PromptSnapshots, EveryItemLiesInTheModalAndTheModalInTheWindow) {
  for (const Shot& s : shots()) {
    SCOPED_TRACE(s.stem());
    const Image image = shot(s);
    ASSERT_EQ(image.width, s.width);
    ASSERT_EQ(image.height, s.height);
    const Modal m = modal_of(probe_of(s));
    EXPECT_GE(m.dialog.min.x, 0);
    EXPECT_GE(m.dialog.min.y, 0);
    EXPECT_LE(m.dialog.max.x, s.width);
    EXPECT_LE(m.dialog.max.y, s.height);
    EXPECT_FALSE(m.items.empty());
    for (const auto& item : m.items) {
      EXPECT_TRUE(inside(item, m.dialog.min, m.dialog.max)) << item.kind << " " << item.label;
    }
    // The deciding buttons are always on screen, however long the list.
    int buttons = 0;
    for (const auto& item : m.items) buttons += item.kind == "button" ? 1 : 0;
    EXPECT_EQ(buttons, 2);
  }
}

TEST_F(PromptSnapshots, CardButtonsAndFieldAreFilledByTheTheme) {
  for (const Shot& s : shots()) {
    SCOPED_TRACE(s.stem());
    const Image image = shot(s);
    const Modal m = modal_of(probe_of(s));
    const auto& p = app::palette(s.dark());
    const auto& extra = app::theme_colors(s.dark());
    // The card, in the top right corner of its padding.
    expect_near(image.dominant(px(m.dialog.max.x) - 24, px(m.dialog.min.y) + 8, px(m.dialog.max.x) - 10,
                               px(m.dialog.min.y) + 20),
                p.card, 10, "card");
    const auto primary = of_kind(m, "button").front();
    const bool enabled = s.scene != "prompt-2fa-devices";
    EXPECT_EQ(primary.enabled, enabled) << primary.label;
    expect_near(button_fill(image, primary), enabled ? p.accent : over(extra.primary_disabled, p.card), 10,
                primary.label);
    if (s.scene.starts_with("prompt-2fa")) {
      const auto field = find_item(m.items, "000000", "field");
      ASSERT_TRUE(field);
      const int y = px(field->centre().y);
      expect_near(image.dominant(px(field->max.x) - 20, y - 4, px(field->max.x) - 8, y + 4), extra.text_field_fill, 10,
                  "field");
    }
  }
}

TEST_F(PromptSnapshots, ChosenRadiosAndTickedBoxesShowTheAccent) {
  for (const Shot& s : shots()) {
    if (s.scene != "prompt-team" && s.scene != "prompt-revoke") continue;
    SCOPED_TRACE(s.stem());
    const Image image = shot(s);
    const Modal m = modal_of(probe_of(s));
    const auto& p = app::palette(s.dark());
    const bool team = s.scene == "prompt-team";
    const auto rows = of_kind(m, team ? "radio" : "check_box");
    ASSERT_EQ(rows.size(), 3u);
    // Rows 1 and 3 share a team id (the team scene) or are ticked (the revoke scene,
    // where rows 1 and 2 share a label).
    const bool on[3] = {true, false, true};
    for (int i = 0; i < 3; ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(rows[i].has_state(team ? "chosen" : "checked"), on[i]);
      const ImVec2 c = icon_centre(rows[i]);
      // A chosen radio's mark sits in its middle; a ticked box is filled, its tick aside.
      const app::Color32 fill = team ? image.dominant(px(c.x) - 2, px(c.y) - 2, px(c.x) + 2, px(c.y) + 2)
                                     : image.dominant(px(c.x) - 6, px(c.y) - 6, px(c.x) - 3, px(c.y) - 3);
      expect_near(fill, on[i] ? p.accent : p.surface, 10, rows[i].label);
    }
  }
}

TEST_F(PromptSnapshots, TwentyFourCertificatesScrollUnderTheButtons) {
  for (const Shot& s : shots()) {
    if (s.scene != "prompt-revoke-many") continue;
    SCOPED_TRACE(s.stem());
    const Modal m = modal_of(probe_of(s));
    const auto boxes = of_kind(m, "check_box");
    EXPECT_GE(boxes.size(), 3u);
    EXPECT_LT(boxes.size(), 24u);  // the rest is scrolled to
    const auto revoke = find_item(m.items, "Revoke", "button");
    const auto cancel = find_item(m.items, "Cancel", "button");
    ASSERT_TRUE(revoke && cancel);
    EXPECT_TRUE(revoke->enabled);  // the second is ticked
    for (const auto& box : boxes) EXPECT_LT(box.min.y, revoke->min.y) << box.label;
    EXPECT_LE(cancel->max.y, s.height);
  }
}

// Two long names that part only past the row's room: each row loses the end of its name
// and keeps its id, with the label's two blanks before it, within the row's room.
TEST_F(PromptSnapshots, LongTeamNamesKeepTheirIds) {
  for (const Shot& s : shots()) {
    if (s.scene != "prompt-team-long") continue;
    SCOPED_TRACE(s.stem());
    const Modal m = modal_of(probe_of(s));
    const auto rows = of_kind(m, "radio");
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_TRUE(rows[1].has_state("chosen"));
    std::vector<gui::ProbedItem> shown;
    for (const auto& item : of_kind(m, "text")) {
      if (inside(item, rows[0].min, rows[0].max) || inside(item, rows[1].min, rows[1].max)) shown.push_back(item);
    }
    ASSERT_EQ(shown.size(), 2u);
    const char* ends[] = {"\u2026  (TEAM000001)", "\u2026  (TEAM000002)"};
    for (int i = 0; i < 2; ++i) {
      SCOPED_TRACE(i);
      EXPECT_TRUE(shown[i].label.starts_with("Tarnwick Instruments")) << shown[i].label;
      EXPECT_TRUE(shown[i].label.ends_with(ends[i])) << shown[i].label;
      EXPECT_LE(shown[i].max.x, m.dialog.max.x - 26 + 0.5f) << "past the dialog's padding";
    }
  }
}
