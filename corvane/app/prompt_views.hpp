#pragma once
// What the prompt modal shows and answers, without the toolkit: the two-factor question's
// lines and links, a team's radio label, and the certificates a Revoke gives back. The
// modal in corvane/gui draws these; the tables test them without a window.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/worker/worker.hpp"

namespace corvane::app {

// One link under the code field: its label and the answer a click on it gives.
struct TwoFactorLink {
  std::string label;
  worker::TwoFactorAnswer answer;
};

struct TwoFactorView {
  std::optional<std::string> error;  // the previous attempt's, shown in the danger colour
  std::string sent_line;             // "Enter the code Apple sent {}."
  bool continue_enabled = false;     // the code is more than white space
  std::vector<TwoFactorLink> links;  // in the order shown
};

// The two-factor question with `code` as typed so far. The sent line names the number a
// text went to ("by text to {}"), "by text" when there is no target or no number has its
// id, or "to your Apple devices" outside text mode. Links: "Send to my devices" in text
// mode; "Text {}" for every trusted number but the target; "Send again" unless no method
// is chosen (then there is nothing to repeat).
TwoFactorView two_factor_view(const worker::TwoFactorPrompt& question, std::string_view code);

// The code as it is sent: without white space (Unicode's) at either end; none when
// nothing else is left.
std::optional<std::string> entered_code(std::string_view code);

// A team's radio label: "{name}  ({team id})", two blanks before the parenthesis.
std::string team_label(const worker::PromptRequest::TeamRow& team);

// Whether a row can be ticked: a certificate without a serial number (its row's serial is
// "") is shown but cannot be revoked, since the service revokes by serial.
bool revocable(const worker::PromptRequest::CertificateRow& certificate);

// The serial numbers of the ticked revocable certificates, in row order: never "". Flags
// and rows are paired position by position up to the shorter list; "Revoke" is enabled
// only when this is not empty.
std::vector<std::string> revoke_answer(const std::vector<worker::PromptRequest::CertificateRow>& certificates,
                                       const std::vector<bool>& selections);

}  // namespace corvane::app
