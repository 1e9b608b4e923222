/*
 * Draws two dialog bodies afresh each frame and reports clicks through the caller's references.
 * The settings sheet lays out a header first, then gives the height left under it to a scrolling
 * child with the activity log. The confirm-off body sets its width, then draws the header and two
 * buttons. Neither closes its dialog nor changes a setting itself.
 */
#include "corvane/gui/screens.hpp"

#include <imgui_internal.h>

#include <algorithm>
#include <string>
#include <string_view>

#include "corvane/app/layout.hpp"
#include "corvane/gui/prompt_modal.hpp"
#include "corvane/gui/theme.hpp"

namespace corvane::gui {

namespace {

using app::FontWeight;

void label(FontWeight weight, float size, app::Color32 colour, std::string_view text) {
  ImGui::PushFont(font(weight, size));
  ImGui::PushStyleColor(ImGuiCol_Text, to_vec4(colour));
  ImGui::TextUnformatted(text.data(), text.data() + text.size());
  ImGui::PopStyleColor();
  ImGui::PopFont();
}

// The dummy is an item, so the style's vertical item spacing is added to `points`.
void space(float points) { ImGui::Dummy(ImVec2(0, points)); }

}  // namespace

void settings_sheet(app::App& app, float width, app::SheetPage& page, bool& close_request, float height) {
  const auto& p = current_palette();
  // Header: the page's name and "Done".
  ImGui::SetCursorPos(ImVec2(28, 22));
  label(FontWeight::Semibold, 17, p.text, page == app::SheetPage::Settings ? "Settings" : "Activity");
  ImGui::SameLine();
  // Measured before drawing, so that the button's right edge can be placed 24 from the sheet's.
  const float done_width = font(FontWeight::Semibold, 14.5f)->CalcTextSizeA(14.5f, FLT_MAX, 0, "Done").x + 40;
  ImGui::SetCursorPos(ImVec2(width - 24 - done_width, 16));
  if (primary_button("Done", true).clicked) close_request = true;
  // The cursor already includes the item spacing after the button; subtracting it leaves a gap of
  // exactly 16.
  ImGui::SetCursorPosY(ImGui::GetCursorPosY() + 16 - ImGui::GetStyle().ItemSpacing.y);
  ImDrawList* dl = ImGui::GetWindowDrawList();
  const ImVec2 at = ImGui::GetCursorScreenPos();
  dl->AddLine(ImVec2(at.x, at.y), ImVec2(at.x + width, at.y), to_u32(p.hairline), 1.0f);
  ImGui::Dummy(ImVec2(width, 1));

  // Body: the activity log, oldest first.
  const float body_height = std::max(height - ImGui::GetCursorPosY(), 1.0f);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(30, 24));
  // A child without a border ignores the window padding unless this flag is set.
  if (ImGui::BeginChild("corvane-sheet-body", ImVec2(width, body_height), false,
                        ImGuiWindowFlags_AlwaysUseWindowPadding)) {
    ImGui::PushTextWrapPos(0.0f);
    for (const auto& line : app.activity_log) {
      ImGui::TextUnformatted(line.data(), line.data() + line.size());
    }
    ImGui::PopTextWrapPos();
  }
  // Needed even when BeginChild returns false.
  ImGui::EndChild();
  ImGui::PopStyleVar();
}

void confirm_off_body(app::ValidationSwitch which, std::optional<app::ConfirmDecision>& decision) {
  // A 440-wide display gives 340; from 500 up it stays 400.
  const float width = std::clamp(ImGui::GetIO().DisplaySize.x - 100, 240.0f, 400.0f);
  ImGui::Dummy(ImVec2(width, 0));
  modal_header("ROM security", which == app::ValidationSwitch::Tss ? "TSS validation" : "TrustStore validation");
  space(14);
  if (primary_button("Turn Off", true).clicked) decision = app::ConfirmDecision::TurnOff;
  ImGui::SameLine();
  if (secondary_button("Cancel", true).clicked) decision = app::ConfirmDecision::Cancel;
}

}  // namespace corvane::gui
