/*
 * Builds the prompt modal's texts and answers from the worker's question and what has been typed
 * or ticked so far. Each function works from its arguments alone, so the modal can ask again every
 * frame. Both two_factor_view and revoke_answer lean on a small shared rule, entered_code and
 * revocable, so what is enabled and what is sent can't disagree.
 */
#include "corvane/app/prompt_views.hpp"

#include <algorithm>

#include "platform/text/trim.hpp"

namespace corvane::app {

using worker::TwoFactorAnswer;

namespace {

// The result points into question.trusted_numbers and lives no longer than the question; null when
// no number has the id.
const ambrel::auth::apple_account::TrustedNumber* find_number(const worker::TwoFactorPrompt& question,
                                                               std::uint32_t id) {
  for (const auto& number : question.trusted_numbers) {
    if (number.id == id) return &number;
  }
  return nullptr;
}

std::string sent_to(const worker::TwoFactorPrompt& question) {
  if (!question.by_text) return "to your Apple devices";
  if (question.text_target) {
    if (const auto* number = find_number(question, *question.text_target)) {
      return "by text to " + number->number_with_dial_code;
    }
  }
  return "by text";
}

}  // namespace

TwoFactorView two_factor_view(const worker::TwoFactorPrompt& question, std::string_view code) {
  TwoFactorView view;
  view.error = question.last_error;
  view.sent_line = "Enter the code Apple sent " + sent_to(question) + ".";
  // Only tells whether there is a code to send; the view doesn't carry the code itself.
  view.continue_enabled = entered_code(code).has_value();
  if (question.by_text) view.links.push_back({"Send to my devices", TwoFactorAnswer{TwoFactorAnswer::SendToDevices{}}});
  for (const auto& number : question.trusted_numbers) {
    // With no target the comparison is false for every number, so all of them get a link.
    if (question.text_target == number.id) continue;
    view.links.push_back({"Text " + number.number_with_dial_code, TwoFactorAnswer{TwoFactorAnswer::TextTo{number.id}}});
  }
  if (!question.choose_method) view.links.push_back({"Send again", TwoFactorAnswer{TwoFactorAnswer::SendAgain{}}});
  return view;
}

std::optional<std::string> entered_code(std::string_view code) {
  const std::string_view trimmed = platform::text::trim_unicode_space(code);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

std::string team_label(const worker::PromptRequest::TeamRow& team) { return team.label + "  (" + team.team_id + ")"; }

bool revocable(const worker::PromptRequest::CertificateRow& certificate) { return !certificate.serial_number.empty(); }

std::vector<std::string> revoke_answer(const std::vector<worker::PromptRequest::CertificateRow>& certificates,
                                       const std::vector<bool>& selections) {
  std::vector<std::string> serials;
  // A row without a flag counts as not ticked: serials "A", "", "C" with flags true, true give
  // only "A".
  const std::size_t paired = std::min(certificates.size(), selections.size());
  for (std::size_t i = 0; i < paired; ++i) {
    if (selections[i] && revocable(certificates[i])) serials.push_back(certificates[i].serial_number);
  }
  return serials;
}

}  // namespace corvane::app
