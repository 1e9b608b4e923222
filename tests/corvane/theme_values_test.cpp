#include "corvane/app/theme_values.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace app = corvane::app;
using app::Color32;

TEST(Theme, DerivedPaletteColoursAreTheScaledAccent) {
  // The palettes write these down as bytes; they must be what scaling the accent gives.
  EXPECT_EQ(app::kLightPalette.accent.scaled(0.10f), app::kLightPalette.accent_wash);
  EXPECT_EQ(app::kDarkPalette.accent.scaled(0.16f), app::kDarkPalette.accent_wash);
  EXPECT_EQ(app::theme_colors(false).selection_fill, Color32::hex(0x2b14404d));
  EXPECT_EQ(app::theme_colors(true).selection_fill, Color32::hex(0x391b494d));
  EXPECT_EQ(app::theme_colors(false).primary_disabled, Color32::hex(0x32184b59));
  EXPECT_EQ(app::theme_colors(true).primary_disabled, Color32::hex(0x43205559));
  // Scaling rounds half up and caps at 255.
  EXPECT_EQ(Color32::hex(0x01020304).scaled(0.5f), Color32::hex(0x01010202));
  EXPECT_EQ(Color32::hex(0xc8c8c8c8).scaled(2.0f), Color32::hex(0xffffffff));
  EXPECT_EQ(Color32::hex(0xffffffff).scaled(0.0f), Color32::hex(0x00000000));
}

TEST(Theme, PalettesInRoleOrder) {
  EXPECT_EQ(app::palette(false).background, Color32::hex(0xffffffff));
  EXPECT_EQ(app::palette(true).background, Color32::hex(0x000000ff));
  EXPECT_EQ(app::palette(false).danger, Color32::hex(0xd70015ff));
  EXPECT_EQ(app::palette(true).danger, Color32::hex(0xff453aff));
  EXPECT_EQ(app::palette(false).hairline, Color32::hex(0x00000014));
  EXPECT_EQ(app::palette(true).card, Color32::hex(0x1c1c1eff));
}

TEST(Theme, StraightColoursUndoThePremultiplication) {
  // Dark hairline: white at 10 %, stored premultiplied.
  const auto hairline = app::kDarkPalette.hairline.straight();
  EXPECT_FLOAT_EQ(hairline[0], 1.0f);
  EXPECT_FLOAT_EQ(hairline[2], 1.0f);
  EXPECT_NEAR(hairline[3], 26.0f / 255.0f, 1e-6);
  const auto wash = app::kLightPalette.accent_wash.straight();
  EXPECT_NEAR(wash[0], 14.0f / 26.0f, 1e-6);
  EXPECT_EQ(Color32::hex(0x00000000).straight(), (std::array<float, 4>{0, 0, 0, 0}));
  // A colour byte above its alpha (not a valid premultiplied colour) is capped.
  EXPECT_FLOAT_EQ(Color32::hex(0xff000080).straight()[0], 1.0f);
}

TEST(Theme, PreferenceFromTheEnvironment) {
  struct Case {
    const char* value;
    app::ThemePreference expected;
  };
  const Case cases[] = {
      {"dark", app::ThemePreference::Dark},         {"light", app::ThemePreference::Light},
      {"Dark", app::ThemePreference::FollowDesktop}, {"", app::ThemePreference::FollowDesktop},
      {"dark ", app::ThemePreference::FollowDesktop}, {"\xff\xfe", app::ThemePreference::FollowDesktop},
      {nullptr, app::ThemePreference::FollowDesktop},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    EXPECT_EQ(app::theme_preference(c.value), c.expected);
  }
  EXPECT_TRUE(app::desktop_scheme_is_dark(1u));
  EXPECT_FALSE(app::desktop_scheme_is_dark(2u));
  EXPECT_FALSE(app::desktop_scheme_is_dark(0u));
  EXPECT_FALSE(app::desktop_scheme_is_dark(7u));
  EXPECT_FALSE(app::desktop_scheme_is_dark(std::nullopt));
}

TEST(Theme, SpinnerSpokes) {
  // Radius 5: the spoke width is the 1.4 minimum, not 0.2 x 5 = 1.0.
  auto spokes = app::spinner_spokes(100, 100, 5, 0.0);
  for (const auto& s : spokes) EXPECT_FLOAT_EQ(s.width, 1.4f);
  EXPECT_FLOAT_EQ(app::spinner_spokes(0, 0, 20, 0.0)[0].width, 4.0f);

  // Spoke 0 points straight up, from 0.48 r to r - w/2.
  EXPECT_NEAR(spokes[0].x0, 100, 1e-4);
  EXPECT_NEAR(spokes[0].y0, 100 - 0.48 * 5, 1e-4);
  EXPECT_NEAR(spokes[0].y1, 100 - (5 - 0.7), 1e-4);
  // Spoke 3 points right (screen y grows downwards, so the index runs clockwise).
  EXPECT_NEAR(spokes[3].x1, 100 + (5 - 0.7), 1e-4);
  EXPECT_NEAR(spokes[3].y1, 100, 1e-4);

  const auto brightest = [](double t) {
    const auto s = app::spinner_spokes(0, 0, 10, t);
    int best = 0;
    for (int i = 1; i < app::kSpinnerSpokes; ++i) {
      if (s[i].strength > s[best].strength) best = i;
    }
    return best;
  };
  EXPECT_EQ(brightest(0.0), 0);
  EXPECT_EQ(brightest(0.5), 6);
  EXPECT_EQ(brightest(1.0), 0);
  EXPECT_EQ(brightest(1.0 / 12 + 1e-9), 1);

  // Each spoke behind the brightest is fainter; the one just ahead of it is the faintest.
  const auto at_zero = app::spinner_spokes(0, 0, 10, 0.0);
  EXPECT_FLOAT_EQ(at_zero[0].strength, 1.0f);
  EXPECT_NEAR(at_zero[11].strength, 1 - 0.82 / 12, 1e-6);
  EXPECT_NEAR(at_zero[1].strength, 0.248f, 1e-3);
  for (int i = 1; i < 11; ++i) EXPECT_LT(at_zero[i].strength, at_zero[i + 1].strength);
}

TEST(Theme, FontFacesAreDistinct) {
  const auto faces = app::font_faces();
  ASSERT_FALSE(faces.empty());
  for (std::size_t i = 0; i < faces.size(); ++i) {
    for (std::size_t j = i + 1; j < faces.size(); ++j) {
      EXPECT_FALSE(faces[i].weight == faces[j].weight && faces[i].size == faces[j].size) << i << " " << j;
    }
  }
}
