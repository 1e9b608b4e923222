// The keyboard's focus ring on the controls that are hardest to see it on: the team
// prompt's primary button (filled in the accent itself), a two-factor link, and a radio
// row. Each scene asks what a scene of prompt_snapshots shows, then presses Tab, a frame
// held and a frame released, until the control has the keyboard; the last frames press
// nothing.
#include <imgui.h>

#include <optional>
#include <string>
#include <utility>

#include "corvane/gui/widgets.hpp"
#include "tests/snapshots/scene.hpp"

namespace worker = corvane::worker;
namespace async = platform::async;
namespace gui = corvane::gui;
using corvane::snapshots::SceneContext;
using worker::PromptRequest;

namespace {

// Draws the whole frame, tabbing until `target` (its label as the ring knows it) has the
// keyboard.
void tab_to(SceneContext& ctx, std::string target) {
  ctx.frames = 24;
  corvane::testing::AppHarness* h = &ctx.h;
  ctx.draw = [h, target = std::move(target), held = false](gui::Images& images, gui::FrameState& state) mutable {
    ImGuiIO& io = ImGui::GetIO();
    const int tab = io.KeyMap[ImGuiKey_Tab];
    gui::update(*h->app, images, state);
    const bool reached = gui::item_probe() != nullptr && gui::item_probe()->find(target, "focus") != nullptr;
    if (held) {
      io.KeysDown[tab] = false;
      held = false;
    } else if (!reached) {
      io.KeysDown[tab] = true;
      held = true;
    }
  };
}

void ask_team(SceneContext& ctx) {
  auto [reply, answer] = async::make_oneshot<std::optional<std::string>>();
  corvane::snapshots::keep(ctx, std::move(answer));
  ctx.h.app->worker.prompts.send(PromptRequest{PromptRequest::ChooseTeam{
      {{"TEAM000001", "Jo Doe"}, {"TEAM000002", "Jo's Company"}, {"TEAM000001", "Jo Doe"}}, std::move(reply)}});
  ctx.h.app->queue_prompts();
  ctx.h.app->current_prompt->chosen_team = "TEAM000001";
}

}  // namespace

// As "prompt-team", with "Use this team" focused.
CORVANE_SCENE("focus-team-primary") {
  ask_team(ctx);
  tab_to(ctx, "Use this team");
}

// As "prompt-team", with the second row focused.
CORVANE_SCENE("focus-team-radio") {
  ask_team(ctx);
  tab_to(ctx, "Jo's Company  (TEAM000002)");
}

// As "prompt-2fa-devices", with "Send again" focused.
CORVANE_SCENE("focus-2fa-link") {
  worker::TwoFactorPrompt q;
  q.trusted_numbers = {{"+44 •••• ••••01", "01", "sms", 1}, {"+1 (•••) •••-••02", "02", "sms", 2}};
  auto [reply, answer] = async::make_oneshot<worker::TwoFactorAnswer>();
  corvane::snapshots::keep(ctx, std::move(answer));
  ctx.h.app->worker.prompts.send(PromptRequest{PromptRequest::TwoFactor{std::move(q), std::move(reply)}});
  ctx.h.app->queue_prompts();
  tab_to(ctx, "Send again \u203A");
}
