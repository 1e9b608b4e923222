#pragma once
// A headless Dear ImGui context with the theme installed: no window, no renderer; tests
// build frames with a given mouse and keys and inspect windows, draw lists and responses.
//
//   class MyTest : public corvane::testing::HeadlessImGui {};
//   frame(ImVec2(30, 30), false, [] { gui::primary_button("Go", true); });   // in a test window
//   raw_frame(at, true, [&] { gui::update(app, images, state); });           // the body owns the windows
//   click_item("Install Halvex", "button", [&] { gui::update(app, images, state); });  // by the item probe
#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <functional>
#include <string>
#include <string_view>

#include "corvane/gui/item_probe.hpp"
#include "corvane/gui/theme.hpp"

namespace corvane::testing {

class HeadlessImGui : public ::testing::Test {
 protected:
  // The key index Escape is mapped to (any free slot of the key array).
  static constexpr int kEscapeKey = 27;
  // The keyboard's moving and pressing keys, mapped likewise.
  static constexpr int kTabKey = 9;
  static constexpr int kSpaceKey = 32;
  static constexpr int kLeftKey = 37;
  static constexpr int kUpKey = 38;
  static constexpr int kRightKey = 39;
  static constexpr int kDownKey = 40;

  void SetUp() override {
    ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;
    io.DisplaySize = ImVec2(980, 680);
    io.DeltaTime = 1.0f / 60;
    io.KeyMap[ImGuiKey_Escape] = kEscapeKey;
    io.KeyMap[ImGuiKey_Tab] = kTabKey;
    io.KeyMap[ImGuiKey_Space] = kSpaceKey;
    io.KeyMap[ImGuiKey_LeftArrow] = kLeftKey;
    io.KeyMap[ImGuiKey_UpArrow] = kUpKey;
    io.KeyMap[ImGuiKey_RightArrow] = kRightKey;
    io.KeyMap[ImGuiKey_DownArrow] = kDownKey;
    gui::set_font_scale(1);  // a test that drew at another scale leaves it behind
    gui::install_theme([] { return std::optional<std::uint32_t>(2); });
    unsigned char* pixels = nullptr;
    io.Fonts->GetTexDataAsAlpha8(&pixels, &atlas_width, &atlas_height);
    gui::install_item_probe(&probe);
  }
  void TearDown() override {
    gui::install_item_probe(nullptr);
    ImGui::DestroyContext();
  }

  // One frame with the mouse at `mouse` (button 0 down or not) and Escape held or not;
  // `body` makes its own windows.
  void raw_frame(ImVec2 mouse, bool down, const std::function<void()>& body, bool escape = false) {
    ImGuiIO& io = ImGui::GetIO();
    io.MousePos = mouse;
    io.MouseDown[0] = down;
    io.KeysDown[kEscapeKey] = escape;
    probe.clear();
    // As the window's loop does between frames: glyphs the last frame's texts needed.
    gui::refresh_font_atlas();
    ImGui::NewFrame();
    body();
    cursor = ImGui::GetMouseCursor();
    ImGui::Render();
  }

  // One frame whose `body` draws inside a full-screen window. Returns that window's draw
  // list vertex count.
  int frame(ImVec2 mouse, bool down, const std::function<void()>& body) {
    int vertices = 0;
    raw_frame(mouse, down, [&] {
      ImGui::SetNextWindowPos(ImVec2(0, 0));
      ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
      ImGui::Begin("test", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove);
      body();
      vertices = ImGui::GetWindowDrawList()->VtxBuffer.Size;
      ImGui::End();
    });
    return vertices;
  }

  // A press and a release over `at`; true when `widget` reported a click.
  bool click(ImVec2 at, const std::function<bool()>& widget) {
    bool clicked = false;
    frame(at, false, [&] { clicked |= widget(); });
    frame(at, true, [&] { clicked |= widget(); });
    frame(at, false, [&] { clicked |= widget(); });
    return clicked;
  }

  // Draws `body` with the pointer away to find the item, then presses and releases the
  // mouse over its centre (settling frames included). Fails the test, clicking nowhere,
  // when the frame drew no such item.
  void click_item(std::string_view label, std::string_view kind, const std::function<void()>& body) {
    raw_frame(kNowhere, false, body);
    const gui::ProbedItem* item = probe.find(label, kind);
    if (item == nullptr) {
      ADD_FAILURE() << "no " << kind << " \"" << label << "\" was drawn";
      return;
    }
    const ImVec2 at = item->centre();
    raw_frame(at, false, body);
    raw_frame(at, true, body);
    raw_frame(at, false, body);
  }

  static inline const ImVec2 kNowhere{-100, -100};

  gui::ItemProbe probe;  // the last frame's items
  int atlas_width = 0;
  int atlas_height = 0;
  ImGuiMouseCursor cursor = ImGuiMouseCursor_Arrow;
};

}  // namespace corvane::testing
