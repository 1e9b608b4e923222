// Decoding the program's and the user's pictures, before any texture exists.
#include <gtest/gtest.h>

#include <vector>

#include "corvane/gui/images.hpp"

namespace gui = corvane::gui;

TEST(Images, EmbeddedOnesDecode) {
  const auto icon = gui::decode_image(gui::embedded_icon_png());
  ASSERT_TRUE(icon);
  EXPECT_EQ(icon->width, 512);
  EXPECT_EQ(icon->height, 512);
  EXPECT_EQ(icon->pixels.size(), 512u * 512 * 4);
  for (const char* name : {"tarnwick-mark", "halvex-light", "halvex-dark"}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(gui::decode_image(gui::embedded_image_png(name)));
  }
  EXPECT_TRUE(gui::embedded_image_png("user-picture").empty());
}

TEST(Images, RefusesWhatDoesNotDecodeOrIsTooLarge) {
  const std::vector<std::uint8_t> garbage = {'n', 'o', 't', ' ', 'a', 'n', ' ', 'i', 'm', 'a', 'g', 'e'};
  EXPECT_FALSE(gui::decode_image(garbage));
  EXPECT_FALSE(gui::decode_image({}));
  // A picture larger than the bound is refused from its header: 512 pixels against 511.
  EXPECT_FALSE(gui::decode_image(gui::embedded_icon_png(), 511));
  EXPECT_TRUE(gui::decode_image(gui::embedded_icon_png(), 512));
  // Cut short: the header still reads, the pixels do not.
  const auto icon = gui::embedded_icon_png();
  const std::vector<std::uint8_t> cut(icon.begin(), icon.begin() + 200);
  EXPECT_FALSE(gui::decode_image(cut));
}
