/*
 * Puts questions to the window and waits for the replies. Each question moves the sending end of a
 * new oneshot into its request, then suspends on the receiving end; a refused request throws,
 * while a reply dropped unanswered counts as a cancel. Apart from that, one process-wide slot,
 * guarded by its mutex, carries the chosen team from the install to the sideloader's selector, so
 * it has to be stored before the selector is asked.
 */
#include "corvane/signing/prompts.hpp"

#include <utility>

#include <fmt/format.h>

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
  // Only a missing name falls back to the id; an empty name is shown as it is.
  for (const auto& team : teams) rows.push_back({team.team_id, team.name.value_or(team.team_id)});
  return rows;
}

std::vector<PromptRequest::CertificateRow> certificate_labels(
    const std::vector<ambrel::dev::DevelopmentCertificate>& certificates) {
  std::vector<PromptRequest::CertificateRow> rows;
  rows.reserve(certificates.size());
  for (const auto& c : certificates) {
    rows.push_back({c.serial_number.value_or(""), fmt::format("{} on {}", c.name.value_or("certificate"),
                                                              c.machine_name.value_or("an unknown machine"))});
  }
  return rows;
}

namespace {

// One question, owning everything it uses until the answer comes.
Task<std::optional<std::vector<std::string>>> ask_which_to_revoke(
    worker::PromptSender prompts, std::vector<ambrel::dev::DevelopmentCertificate> certificates) {
  auto [reply, answer] = platform::async::make_oneshot<std::optional<std::vector<std::string>>>();
  if (!prompts.send(PromptRequest{PromptRequest::RevokeCertificates{certificate_labels(certificates), std::move(reply)}}))
    throw gui_closed_error();
  // The outer optional is empty when the reply was dropped, the inner one when the answer was a
  // cancel. Both come back as nullopt, whereas an empty list stays a list.
  std::optional<std::optional<std::vector<std::string>>> given = co_await answer.receive();
  co_return given ? std::move(*given) : std::nullopt;
}

}  // namespace

Task<std::optional<std::vector<std::string>>> RevokePrompt::operator()(
    std::vector<ambrel::dev::DevelopmentCertificate> certificates) const {
  // Not a coroutine itself: a coroutine member would reach prompts_ through `this` after resuming,
  // so the sender is copied into the free function's frame instead.
  return ask_which_to_revoke(prompts_, std::move(certificates));
}

SelectedTeamSlot& selected_team_slot() {
  // Built on the first call, which the language makes safe even when several threads arrive
  // together.
  static SelectedTeamSlot slot;
  return slot;
}

void store_selected_team(std::string team_id) {
  SelectedTeamSlot& slot = selected_team_slot();
  std::lock_guard lock(slot.mutex);
  slot.team_id = std::move(team_id);
}

std::optional<std::string> selected_team_id(std::span<const ambrel::dev::DeveloperTeam>) {
  SelectedTeamSlot& slot = selected_team_slot();
  std::lock_guard lock(slot.mutex);
  // The copy is made before the lock is released, so a store running at the same time can't change
  // it midway.
  return slot.team_id;
}

}  // namespace corvane::signing
