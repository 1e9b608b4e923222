// The kit's pictures and icon button on a headless context: the icon button's cell,
// hover and badge, the round picture's middle square, and the letter avatar.
#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include "corvane/gui/widgets.hpp"
#include "tests/support/headless_imgui.hpp"

namespace gui = corvane::gui;
using corvane::testing::HeadlessImGui;

namespace {

// Where the first widget of the test window sits: the window padding.
const ImVec2 kFirst(22, 22);
const ImVec2 kInside(22 + 15, 22 + 15);
const ImVec2 kAway(900, 600);

// The draw commands' texture ids and vertex counts of the test window's last frame.
ImDrawList* test_draw_list() { return ImGui::FindWindowByName("test")->DrawList; }

}  // namespace

TEST_F(HeadlessImGui, IconButtonIsAThirtyPointCellThatClicks) {
  ImVec2 size;
  frame(kAway, false, [&] {
    gui::icon_button("gear", std::nullopt, false);
    size = ImGui::GetItemRectSize();
  });
  EXPECT_FLOAT_EQ(size.x, 30);
  EXPECT_FLOAT_EQ(size.y, 30);
  EXPECT_TRUE(click(kInside, [] { return gui::icon_button("gear", std::nullopt, false).clicked; }));
  EXPECT_FALSE(click(ImVec2(22 + 31, 22 + 15), [] { return gui::icon_button("gear", std::nullopt, false).clicked; }));

  // Two buttons with their own ids: a click reaches only the one under the mouse.
  bool first = false, second = false;
  click(ImVec2(22 + 15, 22 + 30 + 8 + 15), [&] {
    first |= gui::icon_button("one", std::nullopt, false).clicked;
    second |= gui::icon_button("two", std::nullopt, false).clicked;
    return false;
  });
  EXPECT_FALSE(first);
  EXPECT_TRUE(second);
}

TEST_F(HeadlessImGui, IconButtonHoverFillAndBadgeAddShapes) {
  const int idle = frame(kAway, false, [] { gui::icon_button("gear", std::nullopt, false); });
  bool hovered = false;
  const int over = frame(kInside, false, [&] { hovered = gui::icon_button("gear", std::nullopt, false).hovered; });
  EXPECT_TRUE(hovered);
  EXPECT_GT(over, idle);
  const int badged = frame(kAway, false, [] { gui::icon_button("gear", std::nullopt, true); });
  EXPECT_GT(badged, idle);
}

TEST_F(HeadlessImGui, DiscImageShowsThePicturesMiddleSquare) {
  const auto texture = reinterpret_cast<ImTextureID>(static_cast<intptr_t>(7));
  const auto uvs_of = [&](ImVec2 picture) {
    frame(kAway, false, [&] { gui::disc_image(gui::Picture{texture, picture}, ImVec2(50, 50), ImVec2(90, 90)); });
    ImDrawList* dl = test_draw_list();
    ImVec2 lo(1, 1), hi(0, 0);
    for (const ImDrawCmd& cmd : dl->CmdBuffer) {
      if (cmd.TextureId != texture) continue;
      for (unsigned i = 0; i < cmd.ElemCount; ++i) {
        const ImDrawVert& v = dl->VtxBuffer[dl->IdxBuffer[cmd.IdxOffset + i]];
        lo = ImVec2(std::min(lo.x, v.uv.x), std::min(lo.y, v.uv.y));
        hi = ImVec2(std::max(hi.x, v.uv.x), std::max(hi.y, v.uv.y));
      }
    }
    return std::pair(lo, hi);
  };
  // 200 by 100: the middle 100 columns, u from 0.25 to 0.75.
  auto [lo, hi] = uvs_of(ImVec2(200, 100));
  EXPECT_NEAR(lo.x, 0.25f, 1e-3);
  EXPECT_NEAR(hi.x, 0.75f, 1e-3);
  EXPECT_NEAR(lo.y, 0.0f, 1e-3);
  EXPECT_NEAR(hi.y, 1.0f, 1e-3);
  std::tie(lo, hi) = uvs_of(ImVec2(50, 200));
  EXPECT_NEAR(lo.y, 0.375f, 1e-3);
  EXPECT_NEAR(hi.y, 0.625f, 1e-3);
  EXPECT_NEAR(lo.x, 0.0f, 1e-3);
}

TEST_F(HeadlessImGui, AvatarIsAFortyPointCell) {
  ImVec2 letter, picture;
  const int with_letter = frame(kAway, false, [&] {
    gui::avatar("\xC3\xA9mile", std::nullopt);
    letter = ImGui::GetItemRectSize();
  });
  const auto texture = reinterpret_cast<ImTextureID>(static_cast<intptr_t>(7));
  frame(kAway, false, [&] {
    gui::avatar("x", gui::Picture{texture, ImVec2(10, 10)});
    picture = ImGui::GetItemRectSize();
  });
  EXPECT_FLOAT_EQ(letter.x, 40);
  EXPECT_FLOAT_EQ(letter.y, 40);
  EXPECT_FLOAT_EQ(picture.x, 40);
  EXPECT_FLOAT_EQ(picture.y, 40);
  // The disc and the letter's glyph quad.
  EXPECT_GT(with_letter, frame(kAway, false, [] { ImGui::Dummy(ImVec2(40, 40)); }) + 40);
}
