#include "corvane/gui/prompt_modal.hpp"

#include <imgui_internal.h>

#include <algorithm>
#include <string>
#include <type_traits>

#include "corvane/app/prompt_views.hpp"
#include "corvane/gui/item_probe.hpp"
#include "corvane/gui/theme.hpp"
#include "corvane/gui/widgets.hpp"

namespace corvane::gui {

namespace {

using app::FontWeight;
using app::PromptAnswer;
using worker::PromptRequest;
using worker::TwoFactorAnswer;

constexpr const char* kEyebrow = "Apple ID";
// A radio's or check box's row: the interaction height.
constexpr float kChoiceHeight = 30;
// The team and certificate lists show at most this many rows before they scroll, and
// leave the dialog this much room from the window's top and bottom edges.
constexpr int kMostRowsShown = 8;
constexpr float kDialogMargin = 24;
constexpr float kDialogPadding = 26;


void answer_once(std::optional<PromptAnswer>& answer, PromptAnswer given) {
  if (!answer) answer = std::move(given);
}

// The link row: each link on the line of the one before when it fits there, else on a
// line of its own; a label too long for a whole line is cut to it.
std::optional<TwoFactorAnswer> link_row(const std::vector<app::TwoFactorLink>& links, float width) {
  std::optional<TwoFactorAnswer> picked;
  ImFont* f = font(app::type::kLink);
  const float arrow = text_size(f, " \u203A").x;
  const float right = ImGui::GetCursorScreenPos().x + width;
  for (std::size_t i = 0; i < links.size(); ++i) {
    const std::string label = one_line(f, links[i].label, std::max(width - arrow, 1.0f));
    const float link_width = text_size(f, label).x + arrow;
    if (i > 0 && ImGui::GetItemRectMax().x + 16 + link_width <= right) ImGui::SameLine(0, 16);
    ImGui::PushID(static_cast<int>(i));
    if (link_button(label, true).clicked && !picked) picked = links[i].answer;
    ImGui::PopID();
  }
  return picked;
}

// A list of choice rows in a child that shows at most kMostRowsShown of them, fewer when
// the window is too low for the dialog to hold them with its buttons below; the rest scroll.
template <class Row>
void choice_list(std::size_t count, float width, float below, const Row& row) {
  if (count == 0) return;
  const float spacing = ImGui::GetStyle().ItemSpacing.y;
  const auto height_of = [&](float rows) { return rows * kChoiceHeight + (rows - 1) * spacing; };
  const float whole = height_of(static_cast<float>(count));
  const float above = ImGui::GetCursorScreenPos().y - ImGui::GetCurrentWindow()->Pos.y;
  const float room = ImGui::GetIO().DisplaySize.y - 2 * kDialogMargin - above - below;
  const float cap = std::clamp(room, height_of(1.5f), height_of(kMostRowsShown));
  if (ImGui::BeginChild("corvane-prompt-rows", ImVec2(width, std::min(whole, cap)), false,
                        ImGuiWindowFlags_NoSavedSettings)) {
    for (std::size_t i = 0; i < count; ++i) {
      ImGui::PushID(static_cast<int>(i));
      row(i);
      ImGui::PopID();
    }
  }
  ImGui::EndChild();
}

// The deciding row: the primary button, then "Cancel" centred on its height. A disabled
// button never decides.
struct Decision {
  bool primary = false;
  bool cancel = false;
};

// From the keyboard, Enter is the primary button where the dialog lets it be
// (dialog_enter_pressed) and, where `escape_cancels`, Escape is "Cancel": a choice of team
// or certificates may be left so; the code is not (Escape there would end a sign-in the
// user is halfway through). Where `starts_on_cancel`, "Cancel" has the keyboard when the
// dialog opens.
Decision decision_row(std::string_view primary, bool enabled, bool escape_cancels, bool starts_on_cancel = false) {
  Decision d;
  d.primary = (primary_button(primary, enabled).clicked || dialog_enter_pressed()) && enabled;
  ImGui::SameLine();
  ImGui::SetCursorPosY(ImGui::GetCursorPosY() + 2);  // 32 high beside 36
  d.cancel = secondary_button("Cancel", true).clicked || (escape_cancels && escape_key_pressed());
  if (starts_on_cancel) keyboard_starts_on_last();
  return d;
}

// What stands under a choice list: the space before the buttons, the buttons and the
// dialog's own padding.
float below_list() { return ImGui::GetStyle().ItemSpacing.y + 14 + 36 + kDialogPadding; }

std::optional<PromptAnswer> two_factor(PromptRequest::TwoFactor& request, app::PromptState& prompt, float width) {
  std::optional<PromptAnswer> answer;
  const auto& p = current_palette();
  modal_header(kEyebrow, "Two-factor authentication");
  const app::TwoFactorView view = app::two_factor_view(request.context, prompt.code);
  if (view.error) {
    label(app::type::kBody, p.danger, *view.error);
    probe_last_item("error", *view.error, true);
  }
  secondary_text(view.sent_line);
  add_space(8);
  const TextFieldResponse field =
      text_field(prompt.code, "000000", 180,
                 TextFieldStyle{app::type::kCodeEntry, ImVec2(12, 9), ImGui::IsWindowAppearing()});
  // Enter answers only with a code; the view was made before this frame's typing.
  if (field.entered) {
    if (auto code = app::entered_code(prompt.code)) {
      answer_once(answer, PromptAnswer{PromptAnswer::TwoFactor{TwoFactorAnswer{TwoFactorAnswer::Code{*code}}}});
    }
  }
  add_space(14);
  const std::optional<std::string> code = app::entered_code(prompt.code);
  const Decision decided = decision_row("Continue", code.has_value(), false);
  if (decided.primary) {
    answer_once(answer, PromptAnswer{PromptAnswer::TwoFactor{TwoFactorAnswer{TwoFactorAnswer::Code{*code}}}});
  }
  if (decided.cancel) {
    answer_once(answer, PromptAnswer{PromptAnswer::TwoFactor{TwoFactorAnswer{TwoFactorAnswer::Cancel{}}}});
  }
  if (!view.links.empty()) {
    add_space(10);
    if (auto picked = link_row(view.links, width)) answer_once(answer, PromptAnswer{PromptAnswer::TwoFactor{*picked}});
  }
  return answer;
}

std::optional<PromptAnswer> choose_team(PromptRequest::ChooseTeam& request, app::PromptState& prompt, float width) {
  std::optional<PromptAnswer> answer;
  modal_header(kEyebrow, "Which team?");
  secondary_text("This Apple ID belongs to more than one developer team.");
  add_space(8);
  choice_list(request.teams.size(), width, below_list(), [&](std::size_t i) {
    const auto& team = request.teams[i];
    // Two teams of one name differ by their ids: a long name loses its end, never the id.
    if (radio(app::team_label(team), prompt.chosen_team == team.team_id, app::TextCut::TeamLabel)) {
      prompt.chosen_team = team.team_id;
    }
  });
  add_space(14);
  const Decision decided = decision_row("Use this team", prompt.chosen_team.has_value(), true);
  if (decided.primary) answer_once(answer, PromptAnswer{PromptAnswer::Team{prompt.chosen_team}});
  if (decided.cancel) answer_once(answer, PromptAnswer{PromptAnswer::Team{std::nullopt}});
  return answer;
}

std::optional<PromptAnswer> revoke(PromptRequest::RevokeCertificates& request, app::PromptState& prompt, float width) {
  std::optional<PromptAnswer> answer;
  modal_header(kEyebrow, "Too many certificates");
  secondary_text(
      "Your account has as many development certificates as Apple allows. Pick the ones Corvane may revoke: apps "
      "signed with them stop opening.");
  add_space(8);
  choice_list(request.certificates.size(), width, below_list(), [&](std::size_t i) {
    // A row without a flag of its own (never made so) shows unticked and stays so, as does
    // a certificate without a serial number, which cannot be revoked.
    const bool revocable = app::revocable(request.certificates[i]);
    bool ticked = revocable && i < prompt.selections.size() && prompt.selections[i];
    ImGui::BeginDisabled(!revocable);
    if (check_box(request.certificates[i].label, ticked) && revocable && i < prompt.selections.size()) {
      prompt.selections[i] = ticked;
    }
    ImGui::EndDisabled();
  });
  add_space(14);
  std::vector<std::string> serials = app::revoke_answer(request.certificates, prompt.selections);
  const Decision decided = decision_row("Revoke", !serials.empty(), true, true);
  if (decided.primary) answer_once(answer, PromptAnswer{PromptAnswer::Revoke{std::move(serials)}});
  if (decided.cancel) answer_once(answer, PromptAnswer{PromptAnswer::Revoke{std::nullopt}});
  return answer;
}

}  // namespace

void modal_header(std::string_view eyebrow, std::string_view title) {
  accent_caption(eyebrow);
  label(app::type::kDialogTitle, current_palette().text, title);
  add_space(4);
}

std::optional<PromptAnswer> prompt_modal(app::PromptState& prompt, float width) {
  // The body is `width` wide whatever it holds: texts wrap there, lists and rows fill it.
  ImGuiWindow* window = ImGui::GetCurrentWindow();
  window->DC.CursorMaxPos.x = std::max(window->DC.CursorMaxPos.x, window->DC.CursorPos.x + width);
  ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + width);
  std::optional<PromptAnswer> answer = std::visit(
      [&](auto& request) {
        using R = std::decay_t<decltype(request)>;
        if constexpr (std::is_same_v<R, PromptRequest::TwoFactor>) {
          return two_factor(request, prompt, width);
        } else if constexpr (std::is_same_v<R, PromptRequest::ChooseTeam>) {
          return choose_team(request, prompt, width);
        } else {
          return revoke(request, prompt, width);
        }
      },
      prompt.request.kind);
  ImGui::PopTextWrapPos();
  return answer;
}

}  // namespace corvane::gui
