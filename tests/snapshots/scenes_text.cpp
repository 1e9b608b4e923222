// Scenes of outside text: a device named in three scripts (CJK, Vietnamese, an emoji), an
// Apple ID typed in Japanese, a failure and log lines with a version number and an address
// that wrap, and a reference drawing of a name with "?" in place of what needed another
// font, to tell the two apart.
#include <string>
#include <vector>

#include "corvane/gui/theme.hpp"
#include "corvane/gui/widgets.hpp"
#include "tests/snapshots/scene.hpp"

namespace gui = corvane::gui;
namespace app = corvane::app;
namespace worker = corvane::worker;
using corvane::snapshots::SceneContext;
using corvane::testing::test_account;
using corvane::testing::test_device;
using worker::WorkerMessage;

namespace {

const char* const kDeviceName = "\u674E\u96F7\u7684 iPad \u0110i\u1EC7n tho\u1EA1i \U0001F34E";
// The same name with "?" for every code point beyond ASCII: what a font without those
// glyphs would have drawn.
const char* const kAsQuestionMarks = "??? iPad ?i?n tho?i ?";
const char* const kWrappedFailure =
    "Couldn't install Halvex on Jo's iPhone: this build of its ROMs needs 0.11.6.4 or newer, and the list of builds "
    "is at http://127.0.0.1:9/latest for now";

void named_device(SceneContext& ctx) {
  ctx.h.deliver(WorkerMessage{WorkerMessage::Devices{std::vector{test_device("00008101-000A1B2C3D4E001E", kDeviceName)}}});
  ctx.h.deliver(WorkerMessage{WorkerMessage::InstalledApp{ctx.h.app->devices.front().udid,
                                                          corvane::device::AppInstallation{"org.tarnwick.halvex", "0.12.0"},
                                                          false}});
  ctx.h.app->account = test_account();
}

// Both texts in the body face, one above the other, each probed as a "sample".
void glyph_reference(gui::Images&, gui::FrameState&) {
  const ImGuiIO& io = ImGui::GetIO();
  ImGui::SetNextWindowPos(ImVec2(0, 0));
  ImGui::SetNextWindowSize(io.DisplaySize);
  ImGui::Begin("glyph-reference", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoSavedSettings);
  gui::need_glyphs(kDeviceName);
  for (const char* text : {kDeviceName, kAsQuestionMarks}) {
    ImGui::PushFont(gui::font(app::FontWeight::Semibold, 22));
    gui::wrapped_text(text);
    ImGui::PopFont();
    gui::probe_last_item("sample", text, true);
  }
  ImGui::End();
}

}  // namespace

CORVANE_SCENE("text-device-name") { named_device(ctx); }

CORVANE_SCENE("text-glyph-reference") {
  ctx.draw = glyph_reference;
  ctx.frames = 4;  // the first frame asks for the glyphs, the next has them
}

CORVANE_SCENE("text-apple-id") {
  ctx.h.app->config.apple_id = "\u4F8B\u3048@example.com";
  ctx.h.app->sheet.page = app::SheetPage::Settings;
}

CORVANE_SCENE("text-wrapped-tile") {
  named_device(ctx);
  ctx.h.app->last_failure = app::InstallFailure{ctx.h.app->devices.front().udid, kWrappedFailure};
}

CORVANE_SCENE("text-wrapped-activity") {
  ctx.h.app->log(kWrappedFailure);
  ctx.h.app->log("Corvane 0.4.12 is out: http://127.0.0.1:9/releases/corvane-0.4.12-linux-x86_64.tar.gz");
  ctx.h.app->sheet.page = app::SheetPage::Activity;
}
