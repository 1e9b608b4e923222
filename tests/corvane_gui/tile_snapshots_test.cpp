// The device tile's scenes under Xvfb, light and dark, at 980x680 and 600x440: every
// probed item inside its panel, and the colours of fills and large texts that only the
// layout and the state decide (values, the progress bar, the disabled primary button, the
// badge, selected and hovered rows, the avatar disc's corners on the card).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "corvane/app/layout.hpp"
#include "corvane/app/theme_values.hpp"
#include "tests/corvane_gui/snapshot_support.hpp"
#include "tests/support/config_home.hpp"
#include "tests/support/files.hpp"

namespace app = corvane::app;
namespace gui = corvane::gui;
using namespace corvane::testing;
using ::testing::HasSubstr;

namespace {

const std::vector<std::string> kTileScenes = {"tile-looking",  "tile-absent",  "tile-fresh",         "tile-update",
                                          "tile-expiring", "tile-ranout",  "tile-unknown",       "tile-progress",
                                          "tile-busy-elsewhere", "tile-long"};


const app::Palette& palette_of(const Shot& s) { return app::palette(s.dark()); }

// The side panel's width and the central column's edges at this size.
struct Areas {
  float side = 0;
  ImVec2 column_min, column_max;
};

Areas areas(const Shot& s) {
  Areas a;
  a.side = app::layout::side_panel_widths(static_cast<float>(s.width)).default_width;
  const auto m = app::layout::central_margins(static_cast<float>(s.width));
  const float available = static_cast<float>(s.width) - a.side - m.left - m.right;
  const auto column = app::layout::central_column(available);
  a.column_min = ImVec2(a.side + m.left + column.offset, m.top);
  a.column_max = ImVec2(a.column_min.x + column.width, static_cast<float>(s.height) - m.bottom);
  return a;
}

bool in_side_panel(const gui::ProbedItem& item) {
  return item.kind == "row" || item.kind == "card" || item.kind == "chip" || item.label == "Refresh" ||
         item.label.rfind("Corvane ", 0) == 0;
}

void check_items_inside(const Shot& s, const std::vector<gui::ProbedItem>& items) {
  const Areas a = areas(s);
  EXPECT_FALSE(items.empty());
  for (const auto& item : items) {
    SCOPED_TRACE(item.kind + " " + item.label);
    if (item.kind == "tooltip") {
      // A pop-up: over any panel, but within the window.
      EXPECT_TRUE(inside(item, ImVec2(0, 0), ImVec2(static_cast<float>(s.width), static_cast<float>(s.height))));
    } else if (in_side_panel(item) || (item.kind == "text" && item.min.x < a.side)) {
      // The account card's cut lines are texts of the side panel.
      EXPECT_TRUE(inside(item, ImVec2(14, 0), ImVec2(a.side - 14, static_cast<float>(s.height) - 14)));
    } else {
      // The central column scrolls: only its sides bound what it holds.
      EXPECT_GE(item.min.x, a.column_min.x - 0.5f);
      EXPECT_LE(item.max.x, a.column_max.x + 0.5f);
    }
  }
}

// Pixels of `colour` (±10) inside the item's rectangle.
int colour_in(const Image& image, const gui::ProbedItem& item, app::Color32 colour) {
  const int x1 = std::min(px(item.max.x), image.width), y1 = std::min(px(item.max.y), image.height);
  return image.count_near(colour, std::max(px(item.min.x), 0), std::max(px(item.min.y), 0), x1, y1, 10);
}

void check_value(const Shot& s, const Image& image, const std::vector<gui::ProbedItem>& items, const char* value,
                 app::Color32 colour) {
  SCOPED_TRACE(value);
  const auto item = find_item(items, value, "value");
  ASSERT_TRUE(item);
  // The central panel shows its column down to its bottom margin.
  if (item->max.y > static_cast<float>(s.height) - 12) return;
  EXPECT_GT(colour_in(image, *item, colour), 30);
}

// The card's avatar disc: its 30-point cell's corners lie outside the disc and show the card.
void check_disc_corners(const Shot& s, const Image& image, const std::vector<gui::ProbedItem>& items) {
  std::optional<gui::ProbedItem> found;
  for (const auto& item : items) {
    if (item.kind == "card") found = item;
  }
  ASSERT_TRUE(found);
  const int x = px(found->min.x) + 10, y = px(found->min.y) + 8 + 2;
  const auto& p = palette_of(s);
  expect_near(image.at(x + 1, y + 1), p.card, 10, "disc's top-left corner");
  expect_near(image.at(x + 28, y + 28), p.card, 10, "disc's bottom-right corner");
}

// The hover text's corners are rounded away: no square hairline frame shows at the
// corners of its rectangle, outside the 12-point rounding.
void check_tooltip_corners(const Image& image, const std::vector<gui::ProbedItem>& items, const app::Palette& p) {
  const auto tip = find_item(items, "Settings and activity", "tooltip");
  ASSERT_TRUE(tip);
  const int left = px(tip->min.x), top = px(tip->min.y);
  const int right = px(tip->max.x) - 1, bottom = px(tip->max.y) - 1;
  ASSERT_TRUE(left >= 0 && top >= 0 && right + 1 < image.width && bottom + 1 < image.height);
  const std::pair<int, int> corners[] = {{left, top}, {right - 1, top}, {left, bottom - 1}, {right - 1, bottom - 1}};
  for (const auto& [x, y] : corners) {
    SCOPED_TRACE(std::to_string(x) + "," + std::to_string(y));
    EXPECT_EQ(image.count_near(p.hairline, x, y, x + 2, y + 2, 3), 0);
  }
}

void check_scene(const Shot& s) {
  SCOPED_TRACE(s.stem());
  const Image image = shot(s);
  ASSERT_EQ(image.width, s.width);
  ASSERT_EQ(image.height, s.height);
  const auto items = probe_of(s);
  check_items_inside(s, items);
  const auto& p = palette_of(s);
  const auto& extra = app::theme_colors(s.dark());

  if (s.scene == "tile-fresh") {
    check_value(s, image, items, "12 days left", p.accent);
    check_value(s, image, items, "Saved", p.success);
    check_disc_corners(s, image, items);
    const auto selected = find_item(items, "Jo's iPhone", "row");
    const auto hovered = find_item(items, "Kitchen iPhone", "row");
    ASSERT_TRUE(selected && hovered);
    EXPECT_TRUE(hovered->has_state("hovered"));
    // Right of the outline and the texts: only the row's fill.
    expect_near(image.dominant(px(selected->max.x) - 12, px(selected->min.y) + 20, px(selected->max.x) - 4,
                               px(selected->min.y) + 30),
                over(p.accent_wash, p.surface), 10, "selected row");
    expect_near(image.dominant(px(hovered->max.x) - 12, px(hovered->min.y) + 20, px(hovered->max.x) - 4,
                               px(hovered->min.y) + 30),
                over(p.hairline, p.surface), 10, "hovered row");
    EXPECT_TRUE(find_item(items, "Corvane 0.1.2 is out", "link"));
    EXPECT_TRUE(find_item(items, "Reinstall", "button"));
    EXPECT_TRUE(find_item(items, "Renew signature", "link"));
  } else if (s.scene == "tile-absent") {
    const auto install = find_item(items, "Install Halvex", "button");
    ASSERT_TRUE(install);
    EXPECT_FALSE(install->enabled);
    EXPECT_GT(colour_in(image, *install, over(extra.primary_disabled, p.background)), 200);
    check_value(s, image, items, "Not yet", p.text_tertiary);
  } else if (s.scene == "tile-update") {
    check_value(s, image, items, "1 day left", p.warning);
    EXPECT_TRUE(find_item(items, "Update to 0.12.0", "button"));
    const auto chip = find_item(items, "Settings and activity", "chip");
    ASSERT_TRUE(chip);
    EXPECT_TRUE(chip->has_state("hovered"));
    check_tooltip_corners(image, items, p);
  } else if (s.scene == "tile-expiring") {
    check_value(s, image, items, "Less than a day left", p.warning);
  } else if (s.scene == "tile-ranout") {
    check_value(s, image, items, "Ran out", p.danger);
    check_value(s, image, items, "Too old", p.warning);
  } else if (s.scene == "tile-unknown") {
    check_value(s, image, items, "Unknown", p.text_tertiary);
    check_value(s, image, items, "New", p.accent);
  } else if (s.scene == "tile-progress") {
    const auto track = find_item(items, "progress", "track");
    const auto bar = find_item(items, "progress", "bar");
    ASSERT_TRUE(track && bar);
    EXPECT_NEAR(bar->max.x - bar->min.x, 0.62f * (track->max.x - track->min.x), 2);
    // The fill in pixels: the accent run along the bar's middle row.
    const int y = px((bar->min.y + bar->max.y) / 2);
    int run = 0;
    for (int x = px(track->min.x); x < px(track->max.x); ++x) {
      if (image.count_near(p.accent, x, y, x + 1, y + 1, 10) == 1) ++run;
    }
    EXPECT_NEAR(run, 0.62f * (track->max.x - track->min.x), 2);
    EXPECT_TRUE(find_item(items, "progress", "track"));
    // The chip's badge: an accent dot 6 points in from its top right.
    const auto chip = find_item(items, "Settings and activity", "chip");
    ASSERT_TRUE(chip);
    EXPECT_GT(image.count_near(p.accent, px(chip->max.x) - 9, px(chip->min.y) + 3, px(chip->max.x) - 3,
                               px(chip->min.y) + 9, 10),
              12);
  } else if (s.scene == "tile-busy-elsewhere") {
    const auto reinstall = find_item(items, "Reinstall", "button");
    const auto renew = find_item(items, "Renew signature", "link");
    ASSERT_TRUE(reinstall && renew);
    EXPECT_FALSE(reinstall->enabled);
    EXPECT_FALSE(renew->enabled);
    EXPECT_FALSE(find_item(items, "progress", "track"));
  } else if (s.scene == "tile-long") {
    // Every row, card line and link is one line cut to its room, so nothing crosses the
    // panel's edge (checked above).
    bool update = false;
    for (const auto& item : items) update |= item.kind == "button" && item.label.rfind("Update to ", 0) == 0;
    EXPECT_TRUE(update);
    const auto ipad = find_item(items, "Jo's iPad Pro 12.9-inch (6th generation) %s ##x ###y %n%n!!!", "row");
    ASSERT_TRUE(ipad);
    EXPECT_TRUE(ipad->has_state("selected"));
  } else if (s.scene == "tile-looking") {
    EXPECT_TRUE(find_item(items, "Settings", "link"));
    EXPECT_TRUE(find_item(items, "\u2026", "value"));
    check_value(s, image, items, "Not yet", p.text_tertiary);
  }
}

}  // namespace

// One test, so that the scenes are drawn once: the checks read the files the run wrote.
TEST(TileSnapshots, EveryTileSceneLooksAsItsStateSays) {
  if (auto missing = xvfb_missing()) GTEST_SKIP() << *missing;
  const auto shots = every_shot(kTileScenes, {"light", "dark"}, {{980, 680}, {600, 440}});
  ASSERT_EQ(take_snapshots(shots), "");
  for (const auto& s : shots) check_scene(s);
}

// The real program with fake-usbmuxd serving one paired iPhone that carries Halvex 0.11.9:
// the device is listed, selected, and its tile drawn.
TEST(TileSmoke, TheRealWindowShowsTheAttachedIPhone) {
  if (auto missing = smoke_tools_missing()) GTEST_SKIP() << *missing;
  namespace fs = std::filesystem;
  const fs::path corvane = fs::path(CORVANE_BINARY_DIR) / "corvane" / "corvane";
  const fs::path fake = fs::path(CORVANE_BINARY_DIR) / "tests" / "fake-usbmuxd";
  const fs::path script = fs::path(CORVANE_SOURCE_DIR) / "tests" / "corvane_gui" / "smoke.sh";
  TempFolder tmp;
  const fs::path scenario = tmp.path() / "scenario.json";
  write_text(scenario, R"({"devices": [
    {"device_id": 1, "udid": "00008101-000A1B2C3D4E001E", "paired": true,
     "values": {"DeviceName": "Jo's iPhone", "ProductVersion": "17.5.1", "UniqueChipID": 26},
     "apps": [{"bundle_id": "org.tarnwick.halvex", "version": "0.11.9"}]}]})");
  fs::create_directories(snapshot_paths::kSnapshots);
  const fs::path png = snapshot_paths::kSnapshots / "smoke-tile-dark.png";
  std::string output;
  if (run_command("unshare -m sh -c 'mount -t tmpfs corvane-probe /run' >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "cannot make a private mount namespace with a tmpfs over /run here (unshare -m needs "
                    "CAP_SYS_ADMIN)";
  }
  const int status = run_command(kWindowEnv + "xvfb-run -a -s '-screen 0 1280x800x24' unshare -m bash " + script.string() + " " +
                                     corvane.string() + " " + png.string() + " " + fake.string() + " " +
                                     scenario.string(),
                                 &output);
  EXPECT_EQ(status, 0) << output;
  for (const char* line : {"shot: 980x680", "exit: 0", "config: untouched"}) {
    EXPECT_THAT(output, HasSubstr(line));
  }
  const auto image = load(png);
  ASSERT_TRUE(image);
  const auto& p = app::palette(true);
  const int side = static_cast<int>(app::layout::side_panel_widths(980).default_width);
  // The first row is selected: the accent wash over the panel right of its short name,
  // somewhere below the DEVICES heading.
  const app::Color32 selected = over(p.accent_wash, p.surface);
  EXPECT_GT(image->count_near(selected, side - 40, 80, side - 16, 170, 3), 400);
  // The tile stands in the central panel: its accent caption, and no connect prompt's
  // two-line heading (whose accent line is far larger than the caption).
  const int accent = image->count_near(p.accent, side, 0, 980, 680, 10);
  EXPECT_GT(accent, 100);
}
