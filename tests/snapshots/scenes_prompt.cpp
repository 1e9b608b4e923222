// The prompt modal's scenes: the two-factor question pushed to the devices and texted to a
// number (a code typed), the team choice with two rows of one id and with two long names,
// and the certificates to revoke, three with a shared label and then twenty-four.
#include <string>
#include <utility>
#include <vector>

#include "tests/snapshots/scene.hpp"

namespace worker = corvane::worker;
namespace async = platform::async;
using corvane::snapshots::SceneContext;
using worker::PromptRequest;

namespace {

worker::TwoFactorPrompt two_numbers() {
  worker::TwoFactorPrompt q;
  q.trusted_numbers = {{"+44 •••• ••••01", "01", "sms", 1}, {"+1 (•••) •••-••02", "02", "sms", 2}};
  return q;
}

// Sends the question, keeps its reply open and puts it on screen, so the scene can fill
// in its input.
corvane::app::PromptState& show(SceneContext& ctx, PromptRequest request) {
  ctx.h.app->worker.prompts.send(std::move(request));
  ctx.h.app->queue_prompts();
  return *ctx.h.app->current_prompt;
}

corvane::app::PromptState& ask_code(SceneContext& ctx, worker::TwoFactorPrompt question) {
  auto [reply, answer] = async::make_oneshot<worker::TwoFactorAnswer>();
  corvane::snapshots::keep(ctx, std::move(answer));
  return show(ctx, PromptRequest{PromptRequest::TwoFactor{std::move(question), std::move(reply)}});
}

corvane::app::PromptState& ask_revoke(SceneContext& ctx, std::vector<PromptRequest::CertificateRow> rows) {
  auto [reply, answer] = async::make_oneshot<std::optional<std::vector<std::string>>>();
  corvane::snapshots::keep(ctx, std::move(answer));
  return show(ctx, PromptRequest{PromptRequest::RevokeCertificates{std::move(rows), std::move(reply)}});
}

}  // namespace

CORVANE_SCENE("prompt-2fa-devices") { ask_code(ctx, two_numbers()); }

CORVANE_SCENE("prompt-2fa-text") {
  worker::TwoFactorPrompt q = two_numbers();
  q.by_text = true;
  q.text_target = 2;
  ask_code(ctx, std::move(q)).code = "123456";
}

CORVANE_SCENE("prompt-team") {
  auto [reply, answer] = async::make_oneshot<std::optional<std::string>>();
  corvane::snapshots::keep(ctx, std::move(answer));
  show(ctx, PromptRequest{PromptRequest::ChooseTeam{
                {{"TEAM000001", "Jo Doe"}, {"TEAM000002", "Jo's Company"}, {"TEAM000001", "Jo Doe"}}, std::move(reply)}})
      .chosen_team = "TEAM000001";
}

// Two teams whose names differ only past the room of a row: their ids tell them apart.
CORVANE_SCENE("prompt-team-long") {
  auto [reply, answer] = async::make_oneshot<std::optional<std::string>>();
  corvane::snapshots::keep(ctx, std::move(answer));
  show(ctx, PromptRequest{PromptRequest::ChooseTeam{
                {{"TEAM000001", "Tarnwick Instruments Limited, Research and Development Division, Sofia"},
                 {"TEAM000002", "Tarnwick Instruments Limited, Research and Development Division, Plovdiv"}},
                std::move(reply)}})
      .chosen_team = "TEAM000002";
}

CORVANE_SCENE("prompt-revoke") {
  ask_revoke(ctx, {{"s1", "Corvane on Jo's laptop"}, {"s2", "Corvane on Jo's laptop"}, {"s3", "AltStore on desk"}})
      .selections = {true, false, true};
}

CORVANE_SCENE("prompt-revoke-many") {
  std::vector<PromptRequest::CertificateRow> rows;
  for (int i = 1; i <= 24; ++i) rows.push_back({"s" + std::to_string(i), "Corvane on machine " + std::to_string(i)});
  ask_revoke(ctx, std::move(rows)).selections[1] = true;
}
