#pragma once
// The snapshot tool's scenes: each one prepares a fixture App (recorded jobs, fixed
// clocks, a temporary configuration folder) and may replace the frame's body or rest the
// pointer somewhere; the tool draws it for a few frames and writes the last one with the
// item probe beside it. One file of scenes per screen registers them:
//
//   CORVANE_SCENE("tile-fresh") {
//     ctx.h.deliver(WorkerMessage{WorkerMessage::Devices{{test_device("u1")}}});
//     ctx.user_picture = true;
//     ctx.point_at = [](const gui::ItemProbe& p) { ... return p.find("…", "row")->centre(); };
//   }
#include <imgui.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "corvane/gui/frame.hpp"
#include "corvane/gui/item_probe.hpp"
#include "tests/support/app_harness.hpp"

namespace corvane::snapshots {

struct SceneContext {
  testing::AppHarness& h;  // created, its first jobs cleared; two log lines written
  // A generated desktop user's picture as `images.user_picture`.
  bool user_picture = false;
  // The frame's body; empty draws the App's whole frame (gui::update).
  std::function<void(gui::Images&, gui::FrameState&)> draw{};
  // Where the pointer rests, from the probe of the frame before (none for the first);
  // empty or none: outside the window.
  std::function<std::optional<ImVec2>(const gui::ItemProbe&)> point_at{};
  // Anything that must live until the scene is drawn (a prompt's reply receiver).
  std::vector<std::shared_ptr<void>> keep{};
  // Frames drawn; the last is written.
  int frames = 3;
};

using SceneSetup = void (*)(SceneContext&);

// Name → setup, filled by the scene files' static registrations.
std::map<std::string, SceneSetup>& scenes();
inline bool register_scene(const char* name, SceneSetup setup) {
  scenes()[name] = setup;
  return true;
}

// Keeps a value alive for the scene (the receivers of prompt replies).
template <typename T>
void keep(SceneContext& ctx, T value) {
  ctx.keep.push_back(std::make_shared<T>(std::move(value)));
}

}  // namespace corvane::snapshots

#define CORVANE_SCENE_CAT2(a, b) a##b
#define CORVANE_SCENE_CAT(a, b) CORVANE_SCENE_CAT2(a, b)
// Each scene's names carry a number unique in the unit (__COUNTER__, not __LINE__: one unit
// may hold several scene files).
#define CORVANE_SCENE(name) CORVANE_SCENE_NUMBERED(name, __COUNTER__)
#define CORVANE_SCENE_NUMBERED(name, n)                                                                  \
  static void CORVANE_SCENE_CAT(corvane_scene_, n)(::corvane::snapshots::SceneContext & ctx);            \
  [[maybe_unused]] static const bool CORVANE_SCENE_CAT(corvane_scene_registered_, n) =                   \
      ::corvane::snapshots::register_scene(name, CORVANE_SCENE_CAT(corvane_scene_, n));                  \
  static void CORVANE_SCENE_CAT(corvane_scene_, n)([[maybe_unused]] ::corvane::snapshots::SceneContext & ctx)
