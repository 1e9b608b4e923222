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

void space(float points) { ImGui::Dummy(ImVec2(0, points)); }

// Outside text as an id: hashed as bytes, never read for "##".
void push_id(std::string_view text) { ImGui::PushID(text.data(), text.data() + text.size()); }

std::string platform_line(const device::Device& device) {
  std::string lower = device.name;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  return std::string(lower.find("ipad") != std::string::npos ? "iPadOS" : "iOS") + " " + device.ios_version;
}

// One device in the side panel, 50 points high; true when clicked.
bool device_row(const device::Device& device, bool selected) {
  const auto& p = current_palette();
  const float width = ImGui::GetContentRegionAvail().x;
  push_id(device.udid);
  const ImVec2 at = ImGui::GetCursorScreenPos();
  const bool clicked = ImGui::InvisibleButton("row", ImVec2(std::max(width, 1.0f), 50));
  const bool hovered = ImGui::IsItemHovered();
  ImGui::PopID();
  ImDrawList* dl = ImGui::GetWindowDrawList();
  const ImVec2 end(at.x + width, at.y + 50);
  if (selected) {
    dl->AddRectFilled(at, end, to_u32(p.accent_wash), 10);
  } else if (hovered) {
    dl->AddRectFilled(at, end, to_u32(p.hairline), 10);
  }
  ImFont* name_font = font(FontWeight::Semibold, 14);
  const std::string& name = device.name;
  dl->PushClipRect(at, end, true);
  dl->AddText(name_font, 14, ImVec2(at.x + 40, at.y + 8), to_u32(selected ? p.accent : p.text), name.data(),
              name.data() + name.size());
  const std::string second = platform_line(device);
  dl->AddText(font(FontWeight::Regular, 12), 12, ImVec2(at.x + 40, at.y + 28), to_u32(p.text_secondary),
              second.data(), second.data() + second.size());
  dl->PopClipRect();
  return clicked;
}

// "Refresh": a small clickable label that lists the devices at once.
void refresh_link(app::App& app, app::Color32 colour) {
  const char* text = "Refresh";
  ImFont* f = font(FontWeight::Regular, 12);
  const ImVec2 size = f->CalcTextSizeA(12, FLT_MAX, 0, text);
  const ImVec2 at = ImGui::GetCursorScreenPos();
  if (ImGui::InvisibleButton("corvane-refresh", size)) app.refresh_devices();
  if (ImGui::IsItemHovered()) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
  ImGui::GetWindowDrawList()->AddText(f, 12, at, to_u32(colour), text);
}

void image(ImTextureID texture, ImVec2 size, app::Color32 tint) {
  if (texture == nullptr) {
    ImGui::Dummy(size);
    return;
  }
  ImGui::Image(texture, size, ImVec2(0, 0), ImVec2(1, 1), to_vec4(tint));
}

}  // namespace

void side_panel_contents(app::App& app, const Images& images) {
  const auto& p = current_palette();
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(2, 0));
  image(images.tarnwick_mark, ImVec2(24, 20), p.text);
  ImGui::SameLine();
  label(FontWeight::Semibold, 17, p.text, "Corvane");
  ImGui::PopStyleVar();

  space(22 - ImGui::GetStyle().ItemSpacing.y);
  label(FontWeight::Semibold, 11, p.text_tertiary, "DEVICES");
  const float refresh_width = font(FontWeight::Regular, 12)->CalcTextSizeA(12, FLT_MAX, 0, "Refresh").x;
  ImGui::SameLine();
  ImGui::SetCursorPosX(ImGui::GetWindowContentRegionMax().x - refresh_width);
  refresh_link(app, p.accent);

  space(6 - ImGui::GetStyle().ItemSpacing.y);
  if (app.devices.empty()) {
    label(FontWeight::Regular, 12, p.text_tertiary, "Plug in your iPhone or iPad.");
  }
  std::optional<std::string> clicked;
  for (const auto& device : app.devices) {
    if (device_row(device, app.selected_device == device.udid)) clicked = device.udid;
  }
  if (clicked) app.selected_device = clicked;

  // The foot of the panel: the newer Corvane, then the way to the settings.
  const float line = ImGui::GetFrameHeight();
  const float foot = app.corvane_update ? 2 * line + 4 : line;
  const float bottom = ImGui::GetWindowHeight() - ImGui::GetStyle().WindowPadding.y;
  if (ImGui::GetCursorPosY() < bottom - foot) ImGui::SetCursorPosY(bottom - foot);
  if (app.corvane_update) {
    if (link_button("Corvane " + app.corvane_update->version + " is out", true).clicked) {
      open_web_page(app.corvane_update->page);
    }
    space(4 - ImGui::GetStyle().ItemSpacing.y);
  }
  if (link_button("Settings", true).clicked) app.sheet.page = app::SheetPage::Settings;
}

void central_contents(app::App& app, const Images& images, float column_width, float available_height) {
  const device::Device* device = app.selected();
  if (device == nullptr) {
    connect_prompt(app, available_height);
    return;
  }
  (void)images;
  const auto& p = current_palette();
  accent_caption("Connected with a cable");
  space(2);
  const float title = column_width < 420 ? 26 : column_width > 860 ? 40 : 32;
  label(FontWeight::Bold, title, p.text, device->name);
  space(4);
  secondary_text(platform_line(*device));
}

void connect_prompt(app::App& app, float available_height) {
  const auto& p = current_palette();
  const float spacing = ImGui::GetStyle().ItemSpacing.y;
  ImGui::Dummy(ImVec2(0, app::layout::connect_prompt_top_space(available_height) - spacing));
  two_tone_heading("Connect your iPhone", std::string_view("or iPad."), 36);
  space(10 - spacing);
  const float wrap = ImGui::GetCursorPosX() + std::min(440.0f, std::max(ImGui::GetContentRegionAvail().x, 1.0f));
  ImGui::PushTextWrapPos(wrap);
  secondary_text("Plug it in with a cable and tap Trust on it.");
  label(FontWeight::Regular, 12, p.text_tertiary, "On Linux, usbmuxd has to be installed and running.");
  ImGui::PopTextWrapPos();
  space(14 - spacing);
  if (link_button("Look again", true).clicked) app.refresh_devices();
}

void settings_sheet(app::App& app, float width, app::SheetPage& page, bool& close_request, float height) {
  const auto& p = current_palette();
  // Header: the page's name and "Done".
  ImGui::SetCursorPos(ImVec2(28, 22));
  label(FontWeight::Semibold, 17, p.text, page == app::SheetPage::Settings ? "Settings" : "Activity");
  ImGui::SameLine();
  const float done_width = font(FontWeight::Semibold, 14.5f)->CalcTextSizeA(14.5f, FLT_MAX, 0, "Done").x + 40;
  ImGui::SetCursorPos(ImVec2(width - 24 - done_width, 16));
  if (primary_button("Done", true).clicked) close_request = true;
  ImGui::SetCursorPosY(ImGui::GetCursorPosY() + 16 - ImGui::GetStyle().ItemSpacing.y);
  ImDrawList* dl = ImGui::GetWindowDrawList();
  const ImVec2 at = ImGui::GetCursorScreenPos();
  dl->AddLine(ImVec2(at.x, at.y), ImVec2(at.x + width, at.y), to_u32(p.hairline), 1.0f);
  ImGui::Dummy(ImVec2(width, 1));

  // Body: the activity log, oldest first.
  const float body_height = std::max(height - ImGui::GetCursorPosY(), 1.0f);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(30, 24));
  if (ImGui::BeginChild("corvane-sheet-body", ImVec2(width, body_height), false,
                        ImGuiWindowFlags_AlwaysUseWindowPadding)) {
    ImGui::PushTextWrapPos(0.0f);
    for (const auto& line : app.activity_log) {
      ImGui::TextUnformatted(line.data(), line.data() + line.size());
    }
    ImGui::PopTextWrapPos();
  }
  ImGui::EndChild();
  ImGui::PopStyleVar();
}

void confirm_off_body(app::ValidationSwitch which, std::optional<app::ConfirmDecision>& decision) {
  const float width = std::clamp(ImGui::GetIO().DisplaySize.x - 100, 240.0f, 400.0f);
  ImGui::Dummy(ImVec2(width, 0));
  modal_header("ROM security", which == app::ValidationSwitch::Tss ? "TSS validation" : "TrustStore validation");
  space(14);
  if (primary_button("Turn Off", true).clicked) decision = app::ConfirmDecision::TurnOff;
  ImGui::SameLine();
  if (secondary_button("Cancel", true).clicked) decision = app::ConfirmDecision::Cancel;
}

std::optional<app::PromptAnswer> prompt_modal(app::PromptState& prompt, float width) {
  using worker::PromptRequest;
  ImGui::Dummy(ImVec2(width, 0));
  std::optional<app::PromptAnswer> answer;
  std::visit(
      [&](auto& request) {
        using R = std::decay_t<decltype(request)>;
        if constexpr (std::is_same_v<R, PromptRequest::TwoFactor>) {
          modal_header("Apple ID", "Two-factor authentication");
        } else if constexpr (std::is_same_v<R, PromptRequest::ChooseTeam>) {
          modal_header("Apple ID", "Which team?");
        } else {
          modal_header("Apple ID", "Too many certificates");
        }
        space(14);
        if (!secondary_button("Cancel", true).clicked) return;
        if constexpr (std::is_same_v<R, PromptRequest::TwoFactor>) {
          answer = app::PromptAnswer{app::PromptAnswer::TwoFactor{worker::TwoFactorAnswer{worker::TwoFactorAnswer::Cancel{}}}};
        } else if constexpr (std::is_same_v<R, PromptRequest::ChooseTeam>) {
          answer = app::PromptAnswer{app::PromptAnswer::Team{std::nullopt}};
        } else {
          answer = app::PromptAnswer{app::PromptAnswer::Revoke{std::nullopt}};
        }
      },
      prompt.request.kind);
  return answer;
}

}  // namespace corvane::gui
