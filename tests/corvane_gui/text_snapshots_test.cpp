// Outside text and scale in the real window under Xvfb: a device name in three scripts, a
// typed Japanese Apple ID, texts wrapped in the tile and the Activity page, and the
// connect screen, a tile and the sheet at two pixels a point. The PNGs land in
// build/snapshots for a person to look at; the checks read what the layout decides.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "corvane/app/layout.hpp"
#include "corvane/app/theme.hpp"
#include "tests/corvane_gui/snapshot_support.hpp"

namespace app = corvane::app;
namespace gui = corvane::gui;
using namespace corvane::testing;

namespace {

const std::string kDeviceName = "\u674E\u96F7\u7684 iPad \u0110i\u1EC7n tho\u1EA1i \U0001F34E";

std::vector<Shot> shots() {
  std::vector<Shot> out = every_shot({"text-device-name", "text-apple-id", "text-glyph-reference"}, {"light", "dark"},
                                     {{980, 680}});
  for (const Shot& s : every_shot({"text-wrapped-tile", "text-wrapped-activity"}, {"light"}, {{600, 440}, {980, 680}}))
    out.push_back(s);
  for (const char* scene : {"connect", "tile-fresh", "sheet-signed-out"}) out.push_back({scene, "light", 980, 680, 2});
  return out;
}

// How many pixels of the item's rectangle differ from the rectangle's own dominant colour.
int ink(const Image& image, const gui::ProbedItem& item, int scale = 1) {
  const int x0 = static_cast<int>(item.min.x) * scale, y0 = static_cast<int>(item.min.y) * scale;
  const int x1 = static_cast<int>(item.max.x) * scale, y1 = static_cast<int>(item.max.y) * scale;
  const app::Color32 back = image.dominant(x0, y0, x1, y1);
  return (x1 - x0) * (y1 - y0) - image.count_near(back, x0, y0, x1, y1, 24);
}

// The row pixels of the two samples' rectangles, compared column by column of ink.
std::vector<int> ink_columns(const Image& image, const gui::ProbedItem& item) {
  const int x0 = static_cast<int>(item.min.x), y0 = static_cast<int>(item.min.y);
  const int x1 = static_cast<int>(item.max.x), y1 = static_cast<int>(item.max.y);
  const app::Color32 back = image.dominant(x0, y0, x1, y1);
  std::vector<int> columns;
  for (int x = x0; x < x1; ++x) columns.push_back((y1 - y0) - image.count_near(back, x, y0, x + 1, y1, 24));
  return columns;
}

}  // namespace

TEST(TextSnapshots, NamesInEveryScriptWrappedTextsAndTwoPixelsAPoint) {
  if (auto missing = xvfb_missing()) GTEST_SKIP() << *missing;
  ASSERT_EQ(take_snapshots(shots()), "");

  for (const Shot& s : shots()) {
    SCOPED_TRACE(s.file());
    const Image image = shot(s);
    EXPECT_EQ(image.width, s.width * s.scale);
    EXPECT_EQ(image.height, s.height * s.scale);
  }
  {
    SCOPED_TRACE("the name is drawn with its own glyphs, not with question marks");
    for (const char* theme : {"light", "dark"}) {
      const Shot s{"text-glyph-reference", theme, 980, 680};
      const auto items = probe_of(s);
      const auto name = find_item(items, kDeviceName, "sample");
      const auto marks = find_item(items, "??? iPad ?i?n tho?i ?", "sample");
      ASSERT_TRUE(name && marks);
      const Image image = shot(s);
      EXPECT_NE(ink_columns(image, *name), ink_columns(image, *marks)) << theme;
      // CJK glyphs are dense: the name carries more ink than the marks do.
      EXPECT_GT(ink(image, *name), ink(image, *marks) * 5 / 4) << theme;
    }
  }
  {
    SCOPED_TRACE("the side panel and the tile show the name");
    const Shot s{"text-device-name", "light", 980, 680};
    const auto items = probe_of(s);
    const auto row = find_item(items, kDeviceName, "row");
    ASSERT_TRUE(row) << "no side panel row for the name";
    EXPECT_GT(ink(shot(s), *row), 150);
  }
  {
    SCOPED_TRACE("wrapped lines break at blanks");
    for (const Shot& s : shots()) {
      if (s.scene.rfind("text-wrapped", 0) != 0) continue;
      SCOPED_TRACE(s.file());
      int lines = 0;
      bool version = false, address = false;
      for (const auto& item : probe_of(s)) {
        if (item.kind != "line") continue;
        ++lines;
        version |= item.label.find("0.11.6.4") != std::string::npos;
        address |= item.label.find("http://127.0.0.1:9/latest") != std::string::npos;
      }
      EXPECT_GE(lines, 2);
      EXPECT_TRUE(version);
      EXPECT_TRUE(address);
    }
  }
  {
    SCOPED_TRACE("at scale 2 the layout is the same in points");
    for (const char* scene : {"connect", "tile-fresh", "sheet-signed-out"}) {
      SCOPED_TRACE(scene);
      const Shot at2{scene, "light", 980, 680, 2};
      const auto& p = app::palette(false);
      const Image image = shot(at2);
      const int side = 2 * static_cast<int>(corvane::app::layout::side_panel_widths(980).default_width);
      if (std::string(scene) != "sheet-signed-out") {
        expect_near(image.dominant(20, 600, side - 20, 1000), p.surface, 1, "side panel");  // above the account card
        expect_near(image.dominant(side + 40, 1240, 1900, 1320), p.background, 1, "central");
      }
      for (const auto& item : probe_of(at2)) {
        // Every item lies within the 980 by 680 points.
        EXPECT_LE(item.max.x, 980.5f) << item.kind << " " << item.label;
      }
    }
  }
}
