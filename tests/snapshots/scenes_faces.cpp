// The tile's title in its own face: a Latin device name (40 points in a wide window, 32 in
// the usual one) and a Hebrew one, whose glyphs come from a desktop font and must be as
// bold as the Latin beside them.
#include <optional>
#include <vector>

#include "tests/snapshots/scene.hpp"

using corvane::snapshots::SceneContext;
using corvane::testing::test_account;
using corvane::testing::test_device;
using corvane::worker::WorkerMessage;

namespace {

// One iPhone of that name attached and selected, Halvex on it; signed in.
void one_phone(SceneContext& ctx, const char* name) {
  ctx.h.deliver(WorkerMessage{WorkerMessage::Devices{std::vector{test_device("00008101-000A1B2C3D4E001E", name)}}});
  ctx.h.deliver(WorkerMessage{WorkerMessage::InstalledApp{
      "00008101-000A1B2C3D4E001E", corvane::device::AppInstallation{"org.tarnwick.halvex", "0.12.0"}, false}});
  ctx.h.app->account = test_account();
}

}  // namespace

CORVANE_SCENE("faces-latin-name") { one_phone(ctx, "Jo's iPhone"); }

// "Noa's phone" in Hebrew.
CORVANE_SCENE("faces-hebrew-name") { one_phone(ctx, "\u05D4\u05D8\u05DC\u05E4\u05D5\u05DF \u05E9\u05DC \u05E0\u05D5\u05E2\u05D4"); }
