// The window's own scenes: the connect prompt, the sheet and a prompt over it, and a
// gallery of every themed widget.
#include <string>

#include "corvane/gui/theme.hpp"
#include "corvane/gui/widgets.hpp"
#include "tests/snapshots/scene.hpp"

namespace gui = corvane::gui;
namespace app = corvane::app;
namespace worker = corvane::worker;
using corvane::snapshots::SceneContext;

namespace {

// Every themed widget, enabled and disabled, on the central panel's background.
void gallery(gui::Images&, gui::FrameState&) {
  // The window is placed at the origin with the full display size, so it covers the whole frame
  // and nothing shows behind the widgets.
  const ImGuiIO& io = ImGui::GetIO();
  ImGui::SetNextWindowPos(ImVec2(0, 0));
  ImGui::SetNextWindowSize(io.DisplaySize);
  // Begin reads the rounding when it is called, so the override is popped right after it and
  // square corners apply to this window alone, not to what is drawn inside it.
  ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0.0f);
  // NoSavedSettings keeps ImGui from restoring or storing this window's placement, so a picture
  // does not depend on an earlier run.
  ImGui::Begin("gallery", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoSavedSettings);
  ImGui::PopStyleVar();
  gui::two_tone_heading("Connect your iPhone", std::string_view("or iPad."), 36);
  gui::accent_caption("Connected with a cable");
  gui::secondary_text("Plug it in with a cable and tap Trust on it.");
  gui::primary_button("Install Halvex", true);
  ImGui::SameLine();
  gui::primary_button("Disabled", false);
  gui::secondary_button("Cancel", true);
  ImGui::SameLine();
  gui::secondary_button("Disabled", false);
  gui::link_button("Look again", true);
  ImGui::SameLine();
  gui::link_button("Disabled", false);
  // These values are static because they must outlive one call: a later frame goes on with the
  // same text and states.
  static std::string typed = "jo@example.com";
  static std::string empty;
  static platform::crypto::SecretString secret{std::string("password")};
  gui::text_field(typed, "name@example.com", 320);
  gui::text_field(empty, "name@example.com", 320);
  gui::password_field(secret, "Password", 320);
  static bool checked = true;
  ImGui::Checkbox("A check box", &checked);
  static int radio = 0;
  ImGui::RadioButton("A radio button", &radio, 0);
  // Drawing into the draw list does not move the layout cursor, so the Dummy below reserves the 24
  // by 24 box whose middle, 12 in from each side, is the point passed here.
  const ImVec2 at = ImGui::GetCursorScreenPos();
  gui::spinner(ImGui::GetWindowDrawList(), gui::current_palette().text_secondary, ImVec2(at.x + 12, at.y + 12), 9);
  ImGui::Dummy(ImVec2(24, 24));
  ImGui::End();
}

void ask_two_factor(SceneContext& ctx) {
  auto [reply, answer] = platform::async::make_oneshot<worker::TwoFactorAnswer>();
  ctx.h.app->worker.prompts.send(worker::PromptRequest{worker::PromptRequest::TwoFactor{{}, std::move(reply)}});
  // The answer end would otherwise be destroyed on return, while the prompt holding the reply end
  // is still to be shown.
  corvane::snapshots::keep(ctx, std::move(answer));
}

}  // namespace

CORVANE_SCENE("connect") {}

CORVANE_SCENE("sheet") { ctx.h.app->sheet.page = app::SheetPage::Activity; }

CORVANE_SCENE("sheet-prompt") {
  ctx.h.app->sheet.page = app::SheetPage::Activity;
  ask_two_factor(ctx);
}

CORVANE_SCENE("gallery") { ctx.draw = gallery; }
