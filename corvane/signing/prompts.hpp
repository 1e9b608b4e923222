#pragma once
// The questions the sign-in puts to the window over the Worker's prompt channel: the
// two-factor code (the sign-in's TwoFactorCodeCallback) and the rows of its team choice.
// A question that cannot be sent because the window is gone fails with "Corvane closed".
#include <string_view>
#include <vector>

#include "ambrel/dev/teams.hpp"
#include "ambrel/report.hpp"
#include "corvane/worker.hpp"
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

// "Corvane closed": the error of a question the window's end could not take. The prompt
// channel has already released the unsent request, and with it its reply sender.
ambrel::Report gui_closed_error();

}  // namespace corvane::signing
