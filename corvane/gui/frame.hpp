#pragma once
// One frame of the window on Dear ImGui: the App's per-frame logic, then the side panel
// with its splitter, the central panel with its column, and the overlays (settings sheet,
// confirm-off dialog, prompt) stacked over full-screen backdrops. Needs a current ImGui
// frame (between NewFrame and Render) and nothing of SDL or OpenGL, so tests drive it on
// a headless context.
#include <imgui.h>

#include <optional>

#include "corvane/app/app.hpp"
#include "corvane/app/repaint.hpp"

namespace corvane::gui {

// A texture with the pixel size of its image, for drawing it cropped or fitted.
struct Picture {
  ImTextureID texture = nullptr;
  ImVec2 size;
};

// The textures the screens draw; null ids draw nothing.
struct Images {
  ImTextureID tarnwick_mark = nullptr;
  ImTextureID halvex_light = nullptr;
  ImTextureID halvex_dark = nullptr;
  std::optional<Picture> user_picture;
};

// What the frame keeps between frames besides the App.
struct FrameState {
  std::optional<float> side_panel_width;  // once the user dragged the splitter
};

// Window names the tests and the snapshots find the overlays by.
inline constexpr const char* kSheetWindow = "corvane-sheet";
inline constexpr const char* kConfirmOffWindow = "corvane-confirm-off";
inline constexpr const char* kPromptWindow = "corvane-prompt";

// The whole frame: messages, prompts, timers, layout, and the next repaint request.
void update(app::App& app, const Images& images, FrameState& state);

// After a frame drawn at `now`: the repaints its widgets asked for (and a focused field's
// caret blink) go to the loop's scheduler.
void frame_drawn(app::RepaintScheduler& scheduler, app::RepaintScheduler::Clock::time_point now);

// Asks the desktop to open an absolute http(s) address; anything else is ignored.
void open_web_page(const std::string& address);

}  // namespace corvane::gui
