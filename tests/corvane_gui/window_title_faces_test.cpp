// The tile's title under Xvfb: the device's name at the size the width gives it (40
// points in a wide window), and a Hebrew name, drawn from a desktop font, as heavy as a
// Latin one in the same bold title.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/corvane_gui/snapshot_support.hpp"

using namespace corvane::testing;

namespace {

const char* const kHebrewName = "\u05D4\u05D8\u05DC\u05E4\u05D5\u05DF \u05E9\u05DC \u05E0\u05D5\u05E2\u05D4";

int pixel_of(float v) { return static_cast<int>(v); }

// The average width of the horizontal runs of ink (pixels darker than mid-grey on the
// light theme's white) inside the item: the strokes' weight, whatever the glyphs.
double stroke_width(const Image& image, const corvane::gui::ProbedItem& item) {
  long ink = 0, runs = 0;
  const int x0 = std::max(pixel_of(item.min.x), 0), x1 = std::min(pixel_of(item.max.x) + 1, image.width);
  for (int y = std::max(pixel_of(item.min.y), 0); y < std::min(pixel_of(item.max.y) + 1, image.height); ++y) {
    bool in_run = false;
    for (int x = x0; x < x1; ++x) {
      const corvane::app::Color32 c = image.at(x, y);
      const bool dark = c.r + c.g + c.b < 3 * 128;
      ink += dark;
      runs += dark && !in_run;
      in_run = dark;
    }
  }
  return runs == 0 ? 0 : static_cast<double>(ink) / static_cast<double>(runs);
}

}  // namespace

TEST(FaceSnapshots, TheDeviceNameTakesTheSizeOfItsWidthAndAHebrewNameIsAsBoldAsALatinOne) {
  const std::vector<Shot> shots =
      every_shot({"faces-latin-name", "faces-hebrew-name"}, {"light"}, {{1280, 800}, {980, 680}});
  if (auto missing = xvfb_missing()) GTEST_SKIP() << *missing;
  ASSERT_EQ(take_snapshots(shots), "");
  struct Case {
    int width, height;
    float name_size;
  };
  for (const Case& c : {Case{1280, 800, 40}, Case{980, 680, 32}}) {
    SCOPED_TRACE(c.width);
    const Shot latin{"faces-latin-name", "light", c.width, c.height};
    const Shot hebrew{"faces-hebrew-name", "light", c.width, c.height};
    const auto latin_heading = find_item(probe_of(latin), "Jo's iPhone", "heading");
    const auto hebrew_heading = find_item(probe_of(hebrew), kHebrewName, "heading");
    ASSERT_TRUE(latin_heading && hebrew_heading);
    EXPECT_NEAR(latin_heading->max.y - latin_heading->min.y, c.name_size, 0.5f);
    EXPECT_NEAR(hebrew_heading->max.y - hebrew_heading->min.y, c.name_size, 0.5f);
    const double latin_stroke = stroke_width(shot(latin), *latin_heading);
    const double hebrew_stroke = stroke_width(shot(hebrew), *hebrew_heading);
    // A regular face's strokes are about two thirds of a bold one's at these sizes.
    EXPECT_GT(latin_stroke, c.name_size / 10);
    EXPECT_GT(hebrew_stroke, 0.85 * latin_stroke) << "latin " << latin_stroke << ", hebrew " << hebrew_stroke;
  }
}
