#include "corvane/signing/prompts.hpp"

#include <utility>

namespace corvane::signing {

using worker::PromptRequest;
using worker::TwoFactorAnswer;

ambrel::Report gui_closed_error() { return ambrel::Report(std::string(CORVANE_CLOSED)); }

Task<TwoFactorAnswer> ask_two_factor_code(worker::TwoFactorPrompt context, worker::PromptSender prompts) {
  auto [reply, answer] = platform::async::make_oneshot<TwoFactorAnswer>();
  if (!prompts.send(PromptRequest{PromptRequest::TwoFactor{std::move(context), std::move(reply)}}))
    throw gui_closed_error();
  std::optional<TwoFactorAnswer> given = co_await answer.receive();
  co_return given ? std::move(*given) : TwoFactorAnswer{TwoFactorAnswer::Cancel{}};
}

std::vector<PromptRequest::TeamRow> team_labels(const std::vector<ambrel::dev::DeveloperTeam>& teams) {
  std::vector<PromptRequest::TeamRow> rows;
  rows.reserve(teams.size());
  for (const auto& team : teams) rows.push_back({team.team_id, team.name.value_or(team.team_id)});
  return rows;
}

}  // namespace corvane::signing
