// The settings sheet's snapshots under Xvfb: every scene in both themes and both sizes,
// checked by the colours of patches that only the layout decides and by the item probe
// written beside each picture. Without xvfb-run the test skips.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "corvane/app/layout.hpp"
#include "corvane/app/theme_values.hpp"
#include "tests/corvane_gui/snapshot_support.hpp"
#include "tests/support/config_home.hpp"

namespace app = corvane::app;
namespace gui = corvane::gui;
using namespace corvane::testing;
using ::testing::HasSubstr;

namespace {

const std::vector<std::string> kSheetScenes{
    "sheet-signed-out", "sheet-signing-in", "sheet-signed-in-personal", "sheet-signed-in",
    "sheet-cert-empty", "sheet-cert-long",  "sheet-lower",              "activity-empty",
    "activity-lines",   "confirm-truststore", "confirm-tss",
};

struct Rect {
  ImVec2 min, max;
};

Rect sheet_rect(const Shot& s) {
  const auto size = app::layout::sheet_size(static_cast<float>(s.width), static_cast<float>(s.height));
  const ImVec2 min((s.width - size.width) / 2, (s.height - size.height) / 2);
  return {min, ImVec2(min.x + size.width, min.y + size.height)};
}


void check_frame(const Shot& s, const Image& image) {
  ASSERT_EQ(image.width, s.width);
  ASSERT_EQ(image.height, s.height);
  EXPECT_GT(image.distinct_colours(), 20);
  const auto& p = app::palette(s.dark());
  const bool confirm = s.scene.starts_with("confirm-");
  // The side panel's foot, outside every dialog: one backdrop, two under the confirm-off.
  expect_near(image.dominant(4, s.height - 40, 60, s.height - 4), dimmed(p.surface, confirm ? 2 : 1), 2, "backdrop");
  // Just inside the sheet's left edge, below its header: the card. (Under the confirm-off
  // dialog that patch lies in the dialog's shadow.)
  if (confirm) return;
  const Rect sheet = sheet_rect(s);
  expect_near(image.dominant(px(sheet.min.x) + 6, px(sheet.min.y) + 90, px(sheet.min.x) + 24, px(sheet.min.y) + 140),
              p.card, 2, "sheet");
}

void check_selected_segments(const Shot& s, const Image& image, const std::vector<gui::ProbedItem>& items) {
  if (s.scene.starts_with("confirm-")) return;  // dimmed under the dialog
  const app::Color32 want = s.dark() ? app::Color32{99, 99, 102, 255} : app::palette(false).card;
  int selected = 0;
  const Rect sheet = sheet_rect(s);
  for (const auto& it : items) {
    if (it.kind != "segment" || !it.has_state("selected")) continue;
    // The page tabs sit in the header; the body's segments only show while scrolled into
    // its view.
    const bool tab = it.label == "Settings" || it.label == "Activity";
    if (!tab && !inside(it, ImVec2(sheet.min.x, sheet.min.y + 75), sheet.max)) continue;
    ++selected;
    SCOPED_TRACE(it.label);
    // A strip at the segment's left, clear of its centred label and rounded corners.
    expect_near(image.dominant(px(it.min.x) + 5, px(it.min.y) + 9, px(it.min.x) + 12, px(it.max.y) - 9), want, 2,
                "selected segment");
  }
  EXPECT_GE(selected, 1);
}

void check_scene(const Shot& s, const Image& image, const std::vector<gui::ProbedItem>& items) {
  const auto& p = app::palette(s.dark());
  const Rect sheet = sheet_rect(s);
  // What the sheet's body shows without scrolling (at 600x440 the lower rows are below).
  const ImVec2 body_min(sheet.min.x, sheet.min.y + 75);
  if (s.scene == "sheet-signing-in") {
    const auto pill = find_item(items, "Signing in", "pill");
    ASSERT_TRUE(pill);
    EXPECT_FALSE(find_item(items, "Sign in", "button"));
    if (!inside(*pill, body_min, sheet.max)) return;
    // The accent runs the pill's whole width on its middle row, left of the text.
    const int y = px((pill->min.y + pill->max.y) / 2);
    EXPECT_GT(image.count_near(p.accent, px(pill->min.x) + 2, y - 12, px(pill->min.x) + 16, y + 12, 2), 100);
    EXPECT_GT(image.count_near(p.accent, px(pill->max.x) - 16, y - 12, px(pill->max.x) - 2, y + 12, 2), 100);
    EXPECT_EQ(image.count_near(p.accent, px(pill->max.x) + 2, y - 12, px(pill->max.x) + 10, y + 12, 2), 0);
  }
  if (s.scene == "sheet-cert-empty" || s.scene == "sheet-cert-long") {
    for (const char* row : {"Certificate", "Profile"}) {
      SCOPED_TRACE(row);
      const auto box = find_item(items, row, "file_row");
      ASSERT_TRUE(box);
      // The rows are as wide as the form's fields, inside the sheet's sides.
      EXPECT_GE(box->min.x, sheet.min.x + 30);
      EXPECT_LE(box->max.x, sheet.max.x - 30);
    }
    EXPECT_TRUE(inside(*find_item(items, "Certificate", "file_row"), body_min, sheet.max));
    // Each row's "Choose" lies inside its row (long names are cut before it).
    int chooses = 0;
    for (const auto& it : items) {
      if (it.kind != "text" || it.label != "Choose") continue;
      ++chooses;
      if (!inside(it, body_min, sheet.max)) continue;  // below the fold: not on the picture
      bool in_a_row = false;
      for (const auto& row : items) {
        if (row.kind == "file_row" && inside(it, row.min, row.max)) in_a_row = true;
      }
      EXPECT_TRUE(in_a_row);
      EXPECT_GT(image.count_near(p.accent, px(it.min.x), px(it.min.y), px(it.max.x) + 1, px(it.max.y) + 1, 40), 10);
    }
    EXPECT_EQ(chooses, 2);
  }
  if (s.scene == "sheet-cert-long") {
    // The hovered row takes the hovered fill; the other stays idle.
    const auto hovered = find_item(items, "Certificate", "file_row");
    const auto idle = find_item(items, "Profile", "file_row");
    ASSERT_TRUE(hovered && idle);
    EXPECT_TRUE(hovered->has_state("hovered"));
    const auto& extra = app::theme_colors(s.dark());
    expect_near(image.dominant(px(hovered->max.x) - 40, px(hovered->min.y) + 3, px(hovered->max.x) - 8,
                               px(hovered->min.y) + 6),
                extra.hovered_fill, 2, "hovered row");
    expect_near(image.dominant(px(idle->max.x) - 40, px(idle->min.y) + 3, px(idle->max.x) - 8, px(idle->min.y) + 6),
                p.surface, 2, "idle row");
  }
  if (s.scene == "sheet-lower") {
    EXPECT_TRUE(find_item(items, "Another file", "link"));
    const auto tss = find_item(items, "Turn off TSS validation", "check_box");
    ASSERT_TRUE(tss);
    EXPECT_TRUE(tss->has_state("checked"));
    const auto field = find_item(items, "ambrel's default", "field");
    ASSERT_TRUE(field);
    EXPECT_TRUE(inside(*field, sheet.min, sheet.max));  // scrolled into view
  }
  if (s.scene.starts_with("activity-")) {
    EXPECT_EQ(find_item(items, "Copy", "link").has_value(), s.scene == "activity-lines");
    // The log's frame, filled with the surface colour, right under the heading.
    expect_near(image.dominant(px(sheet.min.x) + 40, px(sheet.min.y) + 140, px(sheet.min.x) + 46,
                               px(sheet.min.y) + 160),
                p.surface, 2, "log frame");
  }
  if (s.scene.starts_with("confirm-")) {
    EXPECT_TRUE(find_item(items, "Turn Off", "button"));
    EXPECT_TRUE(find_item(items, "Cancel", "button"));
    // The dialog's own card in the middle of the screen, over the dimmed sheet.
    const auto turn_off = find_item(items, "Turn Off", "button");
    expect_near(image.dominant(px(turn_off->min.x) - 20, px(turn_off->min.y) - 4, px(turn_off->min.x) - 8,
                               px(turn_off->max.y)),
                p.card, 2, "confirm-off card");
  }
}

}  // namespace

TEST(SheetSnapshots, EverySceneLooksAsItsLayoutSays) {
  if (auto missing = xvfb_missing()) GTEST_SKIP() << *missing;
  const std::vector<Shot> shots = every_shot(kSheetScenes, {"light", "dark"}, {{980, 680}, {600, 440}});
  ASSERT_EQ(take_snapshots(shots), "");
  for (const Shot& s : shots) {
    SCOPED_TRACE(s.stem());
    const Image image = shot(s);
    const std::vector<gui::ProbedItem> items = probe_of(s);
    check_frame(s, image);
    check_selected_segments(s, image, items);
    check_scene(s, image, items);
  }
}

// The real program: a click on the account card opens the sheet, Escape closes it, and
// once reopened "Done" closes it; SIGTERM then ends it with the settings untouched. Where
// to click comes from the item probes of the same layout drawn by the snapshot tool.
TEST(SheetSmoke, TheAccountCardOpensTheSheetAndEscapeAndDoneCloseIt) {
  if (auto missing = smoke_tools_missing()) GTEST_SKIP() << *missing;
  const Shot connect{"connect", "dark", 980, 680};
  const Shot signed_out{"sheet-signed-out", "dark", 980, 680};
  ASSERT_EQ(take_snapshots({connect, signed_out}), "");
  const auto card = find_item(probe_of(connect), "Not signed in", "card");
  const auto done = find_item(probe_of(signed_out), "Done", "button");
  ASSERT_TRUE(card && done);
  // The card's left half: clear of the settings chip at its right.
  const auto at = [](const gui::ProbedItem& item, float fx) {
    return std::to_string(px(item.min.x + (item.max.x - item.min.x) * fx)) + " " +
           std::to_string(px((item.min.y + item.max.y) / 2));
  };
  const std::string open_at = at(*card, 0.3f);
  const std::string done_at = at(*done, 0.5f);

  namespace fs = std::filesystem;
  TempFolder tmp;
  const fs::path opened = snapshot_paths::kSnapshots / "smoke-sheet-dark.png";
  const fs::path escaped = tmp.path() / "escaped.png";
  const fs::path reopened = tmp.path() / "reopened.png";
  const fs::path closed = tmp.path() / "closed.png";
  const std::string steps = "click " + open_at + ";shot " + opened.string() + ";key Escape;shot " + escaped.string() +
                            ";click " + open_at + ";shot " + reopened.string() + ";click " + done_at + ";shot " +
                            closed.string();
  const fs::path corvane = fs::path(CORVANE_BINARY_DIR) / "corvane" / "corvane";
  const fs::path script = fs::path(CORVANE_SOURCE_DIR) / "tests" / "corvane_gui" / "smoke.sh";
  std::string output;
  const int status = run_command(kWindowEnv + "SMOKE_STEPS='" + steps + "' xvfb-run -a -s '-screen 0 1280x800x24' bash " +
                                     script.string() + " " + corvane.string() + " " + (tmp.path() / "first.png").string(),
                                 &output);
  EXPECT_EQ(status, 0) << output;
  for (const char* line : {"step: shot", "exit: 0", "config: untouched", "imgui.ini: none"}) {
    EXPECT_THAT(output, HasSubstr(line));
  }

  const auto& p = app::palette(true);
  const Shot frame{"smoke", "dark", 980, 680};
  const auto backdrop = [&](const fs::path& png, int times) {
    SCOPED_TRACE(png.filename().string());
    const auto image = load(png);
    ASSERT_TRUE(image);
    ASSERT_EQ(image->width, 980);
    // The side panel's foot, beside the account card: dimmed while the sheet is open.
    expect_near(image->dominant(4, 640, 60, 676), dimmed(p.surface, times), 2, "side panel's foot");
    if (times == 0) return;
    const Rect sheet = sheet_rect(frame);
    expect_near(image->dominant(px(sheet.min.x) + 6, px(sheet.min.y) + 90, px(sheet.min.x) + 24, px(sheet.min.y) + 140),
                p.card, 2, "sheet");
  };
  backdrop(opened, 1);
  backdrop(escaped, 0);
  backdrop(reopened, 1);
  backdrop(closed, 0);
}
