#pragma once
// The questions the sign-in and the sideload pipeline put to the window over the
// Worker's prompt channel: the two-factor code (the sign-in's TwoFactorCodeCallback), the
// rows of the sign-in's team choice, and which development certificates to revoke at
// Apple's limit; and the team slot the sideloader's team selector reads. A question that
// cannot be sent because the window is gone fails with "Corvane closed".
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ambrel/dev/certificates.hpp"
#include "ambrel/dev/teams.hpp"
#include "ambrel/report.hpp"
#include "corvane/worker/worker.hpp"
#include "platform/async/task.hpp"

namespace corvane::signing {

using platform::async::Task;

inline constexpr std::string_view CORVANE_CLOSED = "Corvane closed";

// Sends PromptRequest::TwoFactor with `context` unchanged and waits, without a time
// limit, for the answer, which is returned unchanged; a reply dropped unanswered is
// Cancel. Fails with "Corvane closed" (sending nothing) once the window is gone.
Task<worker::TwoFactorAnswer> ask_two_factor_code(worker::TwoFactorPrompt context, worker::PromptSender prompts);

// One row per team, in list order: its team id, and its name or, without one, the id again.
std::vector<worker::PromptRequest::TeamRow> team_labels(const std::vector<ambrel::dev::DeveloperTeam>& teams);

// One row per certificate, in list order: its serial number ("" without one) and "{name}
// on {machine}", with "certificate" and "an unknown machine" for what it lacks.
std::vector<worker::PromptRequest::CertificateRow> certificate_labels(
    const std::vector<ambrel::dev::DevelopmentCertificate>& certificates);

// The sideloader's revocation callback: each call sends RevokeCertificates with the
// offered certificates' rows and waits for the serial numbers to revoke (none: the user
// cancelled, or the reply was dropped). Fails with "Corvane closed" once the window is
// gone. Every call owns what it needs, so the callback may be released while one waits.
class RevokePrompt {
 public:
  explicit RevokePrompt(worker::PromptSender prompts) : prompts_(std::move(prompts)) {}
  Task<std::optional<std::vector<std::string>>> operator()(
      std::vector<ambrel::dev::DevelopmentCertificate> certificates) const;

 private:
  worker::PromptSender prompts_;
};

// The developer team of the running Apple ID install; written by the install before the
// sideloader starts, read by its team selector. Never cleared: the next install replaces it.
struct SelectedTeamSlot {
  std::mutex mutex;  // held only to copy or replace the id, never across a wait
  std::optional<std::string> team_id;
};
SelectedTeamSlot& selected_team_slot();
void store_selected_team(std::string team_id);

// The sideloader's team selector (asked on every get_team): the slot's team id, or none
// before any Apple ID install. The offered teams are not consulted.
std::optional<std::string> selected_team_id(std::span<const ambrel::dev::DeveloperTeam> teams);

// "Corvane closed": the error of a question the window's end could not take. The prompt
// channel has already released the unsent request, and with it its reply sender.
ambrel::Report gui_closed_error();

}  // namespace corvane::signing
