// Outside text and scale in the real window under Xvfb: a device name in three scripts, a
// typed Japanese Apple ID, texts wrapped in the tile and the Activity page, and the
// connect screen, a tile and the sheet at two pixels a point; texts only the screens
// know they draw, right-to-left names against renderings of their expected visual order,
// and cut labels at the smallest window. The PNGs land in build/snapshots for a person to
// look at; the checks read what the layout decides.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <tuple>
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

namespace {

// Whether each pixel of the w by h rectangle at (x, y) holds ink: off the rectangle's own
// dominant colour by more than anti-aliasing's faintest edge.
std::vector<bool> ink_mask(const Image& image, int x, int y, int w, int h) {
  const app::Color32 back = image.dominant(x, y, x + w, y + h);
  std::vector<bool> mask;
  for (int j = y; j < y + h; ++j) {
    for (int i = x; i < x + w; ++i) mask.push_back(image.count_near(back, i, j, i + 1, j + 1, 40) == 0);
  }
  return mask;
}

// How many pixels differ in ink between the text drawn at `a` in one shot and at `b` in
// another, over a rectangle the size of `extent`.
int ink_distance(const Image& one, ImVec2 a, const Image& other, ImVec2 b, ImVec2 extent) {
  const int w = static_cast<int>(extent.x) + 2, h = static_cast<int>(extent.y);
  const auto first = ink_mask(one, static_cast<int>(a.x), static_cast<int>(a.y), w, h);
  const auto second = ink_mask(other, static_cast<int>(b.x), static_cast<int>(b.y), w, h);
  int n = 0;
  for (std::size_t i = 0; i < first.size(); ++i) n += first[i] != second[i] ? 1 : 0;
  return n;
}

ImVec2 extent(const gui::ProbedItem& item) { return ImVec2(item.max.x - item.min.x, item.max.y - item.min.y); }

// The drawn text lies closer to the expected rendering than to the wrong one, by far.
void expect_drawn_as(const Image& drawn, ImVec2 at, const Image& reference, const gui::ProbedItem& expected,
                     const gui::ProbedItem& wrong) {
  const ImVec2 size(std::max(extent(expected).x, extent(wrong).x), extent(expected).y);
  const int to_expected = ink_distance(drawn, at, reference, expected.min, size);
  const int to_wrong = ink_distance(drawn, at, reference, wrong.min, size);
  EXPECT_LT(to_expected * 3, to_wrong) << "off the expected by " << to_expected << " pixels, the wrong by " << to_wrong;
}

const char* const kIpaFileName = "\u54C8\u5C14\u97E6\u514B\u65AF\u6D4B\u8BD5\u7248.ipa";
const char* const kRejectedCode = "\u9A8C\u8BC1\u7801\u4E0D\u6B63\u786E\u3002";
const char* const kRightToLeftNames[] = {
    "\u05D4\u05D0\u05D9\u05D9\u05E4\u05D5\u05DF \u05E9\u05DC \u05E9\u05E8\u05D4",
    "\u05D4\u05D0\u05D9\u05D9\u05E4\u05D5\u05DF \u05E9\u05DC Sara",
    "\u0647\u0627\u062A\u0641 \u0633\u0627\u0631\u0629",
};
const char* const kRightToLeftScenes[] = {"text-rtl-hebrew", "text-rtl-mixed", "text-rtl-arabic"};

}  // namespace

// Texts that no list of shown texts named: the widget kit notes their glyphs as it draws
// them, so they show in their own letters, not as U+FFFD. The references are drawn by a
// run of their own, so that their glyphs cannot reach the scenes' atlas.
TEST(TextSnapshots, TextsTheScreensDrawShowTheirOwnGlyphs) {
  if (auto missing = xvfb_missing()) GTEST_SKIP() << *missing;
  const Shot sheet{"text-ipa-name", "light", 980, 680};
  const Shot prompt{"text-rejected-code", "light", 980, 680};
  const Shot reference{"text-outside-reference", "light", 980, 680};
  ASSERT_EQ(take_snapshots({sheet, prompt}), "");
  ASSERT_EQ(take_snapshots({reference}), "");
  const auto references = probe_of(reference);
  const std::tuple<Shot, const char*, const char*> drawn_texts[] = {{sheet, kIpaFileName, "text"},
                                                                      {prompt, kRejectedCode, "error"}};
  for (const auto& [s, text, kind] : drawn_texts) {
    SCOPED_TRACE(s.scene);
    const auto drawn = find_item(probe_of(s), text, kind);
    const auto expected = find_item(references, text, "sample");
    const auto unknown = find_item(references, std::string("unknown:") + text, "sample");
    ASSERT_TRUE(drawn && expected && unknown);
    expect_drawn_as(shot(s), drawn->min, shot(reference), *expected, *unknown);
  }
}

// Right-to-left device names in the side panel's row and the tile's title, against the
// visual order worked out by hand and against their logical order (reversed, unjoined).
TEST(TextSnapshots, RightToLeftNamesInVisualOrder) {
  if (auto missing = xvfb_missing()) GTEST_SKIP() << *missing;
  std::vector<Shot> scenes;
  for (const char* scene : kRightToLeftScenes) scenes.push_back({scene, "light", 980, 680});
  const Shot reference{"text-rtl-reference", "light", 980, 680};
  ASSERT_EQ(take_snapshots(scenes), "");
  ASSERT_EQ(take_snapshots({reference}), "");
  const auto references = probe_of(reference);
  const Image reference_image = shot(reference);
  for (std::size_t i = 0; i < scenes.size(); ++i) {
    SCOPED_TRACE(scenes[i].scene);
    const std::string name = kRightToLeftNames[i];
    const auto items = probe_of(scenes[i]);
    const Image image = shot(scenes[i]);
    const auto row = find_item(items, name, "row");
    const auto title = find_item(items, name, "heading");
    const auto row_expected = find_item(references, "row:" + name, "sample");
    const auto row_wrong = find_item(references, "row-logical:" + name, "sample");
    const auto title_expected = find_item(references, "title:" + name, "sample");
    const auto title_wrong = find_item(references, "title-logical:" + name, "sample");
    ASSERT_TRUE(row && title && row_expected && row_wrong && title_expected && title_wrong);
    {
      SCOPED_TRACE("side panel row");
      // The row draws its name 40 in and 8 down.
      expect_drawn_as(image, ImVec2(row->min.x + 40, row->min.y + 8), reference_image, *row_expected, *row_wrong);
    }
    {
      SCOPED_TRACE("title");
      EXPECT_NEAR(extent(*title).y, extent(*title_expected).y, 1.0f);
      expect_drawn_as(image, title->min, reference_image, *title_expected, *title_wrong);
    }
  }
}

// At the smallest window the cut keeps what tells texts apart: the team id, the mail
// domain, the file's extension.
TEST(TextSnapshots, CutsKeepTheTeamIdTheDomainAndTheExtension) {
  if (auto missing = xvfb_missing()) GTEST_SKIP() << *missing;
  const Shot account{"text-cut-account", "light", 600, 440};
  const Shot files{"text-cut-files", "light", 600, 440};
  ASSERT_EQ(take_snapshots({account, files}), "");
  const auto cut_texts = [](const Shot& s) {
    std::vector<std::string> out;
    for (const auto& item : probe_of(s)) {
      if (item.kind == "text" && item.label.find("\u2026") != std::string::npos) out.push_back(item.label);
    }
    return out;
  };
  const auto count_ending = [](const std::vector<std::string>& texts, std::string_view end) {
    return std::count_if(texts.begin(), texts.end(), [&](const std::string& t) {
      return t.size() >= end.size() && t.compare(t.size() - end.size(), end.size(), end) == 0;
    });
  };
  const auto account_cuts = cut_texts(account);
  // The team label on the card and in the sheet's account row; the Apple ID in the row
  // (the card is too narrow for even its domain and cuts it at its end).
  EXPECT_EQ(count_ending(account_cuts, " (TEAM000001)"), 2) << ::testing::PrintToString(account_cuts);
  EXPECT_EQ(count_ending(account_cuts, "\u2026@example.com"), 1) << ::testing::PrintToString(account_cuts);
  const auto file_cuts = cut_texts(files);
  // The card and the certificate row; the profile row: each cut in its middle.
  EXPECT_EQ(count_ending(file_cuts, ".p12"), 2) << ::testing::PrintToString(file_cuts);
  EXPECT_EQ(count_ending(file_cuts, ".mobileprovision"), 1) << ::testing::PrintToString(file_cuts);
  for (const auto& text : file_cuts) {
    if (text.find('.') != std::string::npos) {
      EXPECT_THAT(text, ::testing::StartsWith("Tarnw")) << text;
    }
  }
}
