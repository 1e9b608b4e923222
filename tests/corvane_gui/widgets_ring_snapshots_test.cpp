// The focus ring under Xvfb, light and dark: each focused scene against the same prompt
// unfocused. The ring stands off the control: just outside it the pixels change (the
// ring shows on the background, whatever the control's fill), while the control itself,
// to its very edge, is drawn as without the focus. Without xvfb-run the tests skip.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/corvane_gui/snapshot_support.hpp"

namespace app = corvane::app;
namespace gui = corvane::gui;
using namespace corvane::testing;

namespace {

struct RingCase {
  const char* focused;    // the scene with the control focused
  const char* unfocused;  // the same prompt without
  const char* label;      // the control's probe label
  const char* kind;
};
const RingCase kRingCases[] = {
    {"focus-team-primary", "prompt-team", "Use this team", "button"},
    {"focus-2fa-link", "prompt-2fa-devices", "Send again", "link"},
    {"focus-team-radio", "prompt-team", "Jo's Company  (TEAM000002)", "radio"},
};

std::vector<Shot> ring_shots() {
  std::vector<Shot> out;
  for (const char* theme : {"light", "dark"}) {
    for (const RingCase& c : kRingCases) {
      for (const char* scene : {c.focused, c.unfocused}) {
        const Shot s{scene, theme, 980, 680};
        if (std::none_of(out.begin(), out.end(), [&](const Shot& o) { return o.stem() == s.stem(); })) out.push_back(s);
      }
    }
  }
  return out;
}

int colour_change(app::Color32 a, app::Color32 b) { return std::abs(a.r - b.r) + std::abs(a.g - b.g) + std::abs(a.b - b.b); }

const char* const kRingSides[] = {"top", "bottom", "left", "right"};

// The most a pixel changed between the two images on one side of the control, at its
// middle, from `from` to `to` pixels out from the edge (0: the first pixel outside it;
// negative: inside).
int ring_band_change(const Image& a, const Image& b, const gui::ProbedItem& item, int side, int from, int to) {
  const int left = static_cast<int>(item.min.x), right = static_cast<int>(item.max.x);
  const int top = static_cast<int>(item.min.y), bottom = static_cast<int>(item.max.y);
  const int cx = static_cast<int>(item.centre().x), cy = static_cast<int>(item.centre().y);
  int most = 0;
  for (int d = from; d <= to; ++d) {
    const int points[4][2] = {{cx, top - 1 - d}, {cx, bottom + d}, {left - 1 - d, cy}, {right + d, cy}};
    const auto& pt = points[side];
    most = std::max(most, colour_change(a.at(pt[0], pt[1]), b.at(pt[0], pt[1])));
  }
  return most;
}

}  // namespace

TEST(FocusSnapshots, TheRingStandsOffTheControlOnTheBackground) {
  if (auto missing = xvfb_missing()) GTEST_SKIP() << *missing;
  ASSERT_EQ(take_snapshots(ring_shots()), "");
  for (const char* theme : {"light", "dark"}) {
    for (const RingCase& c : kRingCases) {
      const Shot focused{c.focused, theme, 980, 680};
      const Shot unfocused{c.unfocused, theme, 980, 680};
      SCOPED_TRACE(focused.stem());
      const auto item = find_item(probe_of(focused), c.label, c.kind);
      const auto before = find_item(probe_of(unfocused), c.label, c.kind);
      ASSERT_TRUE(item && before);
      // The same layout, so that the pixels compare.
      EXPECT_FLOAT_EQ(item->min.x, before->min.x);
      EXPECT_FLOAT_EQ(item->min.y, before->min.y);
      EXPECT_FLOAT_EQ(item->max.x, before->max.x);
      EXPECT_FLOAT_EQ(item->max.y, before->max.y);
      const Image a = shot(focused);
      const Image b = shot(unfocused);
      for (int side = 0; side < 4; ++side) {
        SCOPED_TRACE(kRingSides[side]);
        // From two pixels in to the first pixel out nothing changed: the ring neither runs
        // through the control's fill, label or box nor touches them.
        EXPECT_EQ(ring_band_change(a, b, *item, side, -2, 0), 0);
        // Two to four pixels out it shows plainly on the background.
        EXPECT_GE(ring_band_change(a, b, *item, side, 2, 4), 90);
      }
    }
  }
}
