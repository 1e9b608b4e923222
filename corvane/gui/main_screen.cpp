/*
 * Draws the main screen's smaller pieces at the toolkit's current cursor position and passes
 * clicks straight to the app. Each piece is laid out, drawn and tested for clicks in the same
 * call, once a frame. The functions that give a height or width use the same fonts and gaps as the
 * drawing ones, so a caller can reserve the space first; the two have to change together.
 */
#include "corvane/gui/main_screen.hpp"

#include <imgui_internal.h>

#include <algorithm>

#include "corvane/app/layout.hpp"
#include "corvane/gui/device_tile.hpp"
#include "corvane/gui/item_probe.hpp"
#include "corvane/gui/side_panel.hpp"
#include "corvane/gui/theme.hpp"
#include "corvane/gui/widgets.hpp"

namespace corvane::gui {

namespace {

using app::FontWeight;

constexpr const char* kRefresh = "Refresh";

std::string update_link_label(const app::CorvaneUpdate& update, float width) {
  // The version is outside text: one line, cut to the panel (the link adds " ›").
  ImFont* f = font(app::type::kLink);
  // CalcTextSize measures in the current font, so the link's font is pushed for it.
  ImGui::PushFont(f);
  const float arrow = ImGui::CalcTextSize(" \u203A").x;
  ImGui::PopFont();
  // With 200 points and an arrow of 10, the text gets 190; in a very narrow panel it still gets 1.
  return one_line(f, "Corvane " + update.version + " is out", std::max(width - arrow, 1.0f));
}

float link_height() { return font(app::type::kLink)->FontSize + 4; }

}  // namespace

void central_contents(app::App& app, const Images& images, float column_width, float available_height) {
  device_tile(app, images, column_width, available_height);
}

void connect_prompt(app::App& app, float available_height) {
  const auto& p = current_palette();
  add_space(app::layout::connect_prompt_top_space(available_height));
  two_tone_heading("Connect your iPhone", std::string_view("or iPad."), app::type::kConnectHeading.size);
  add_space(10);
  // The wrap position counts from the window's left edge, not from the cursor, so the cursor's x
  // is added. At x 20, 600 points available wrap at 460 and 300 at 320.
  const float wrap = ImGui::GetCursorPosX() + std::min(440.0f, std::max(ImGui::GetContentRegionAvail().x, 1.0f));
  ImGui::PushTextWrapPos(wrap);
  secondary_text("Plug it in with a cable and tap Trust on it.");
  label(app::type::kNote, p.text_tertiary, "On Linux, usbmuxd has to be installed and running.");
  ImGui::PopTextWrapPos();
  add_space(14);
  if (link_button("Look again", true).clicked) app.refresh_devices();
}

float refresh_link_width() { return text_width(app::type::kNote, kRefresh); }

void refresh_link(app::App& app, app::Color32 colour) {
  ImFont* f = font(app::type::kNote);
  const ImVec2 size = text_size(f, kRefresh);
  const ImVec2 at = ImGui::GetCursorScreenPos();
  // The button only takes the input and the space; the word is drawn over it below. The hover
  // query and the probe refer to the last item, so both come before any other item is submitted.
  const bool clicked = ImGui::InvisibleButton("corvane-refresh", size);
  const bool hovered = ImGui::IsItemHovered();
  probe_last_item("link", kRefresh, true, hovered ? "hovered" : "");
  if (hovered) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
  draw_text(ImGui::GetWindowDrawList(), f, at, to_u32(colour), kRefresh);
  if (clicked) app.refresh_devices();
}

float account_footer_height(const app::App& app) {
  // The link's part matches the step account_footer() makes: its height and 4 more.
  return kAccountCardHeight + (app.corvane_update ? link_height() + 4 : 0);
}

void account_footer(app::App& app, const Images& images, float width) {
  // Laid out bottom-up: the card lowest, the newer-Corvane link 4 points above it.
  const ImVec2 top = ImGui::GetCursorPos();
  if (app.corvane_update) {
    const std::string label = update_link_label(*app.corvane_update, width);
    if (link_button(label, true).clicked) open_web_page(app.corvane_update->page);
    // Set from the starting point rather than from where the link left the cursor, so the
    // toolkit's item spacing does not add to the reserved height.
    ImGui::SetCursorPos(ImVec2(top.x, top.y + link_height() + 4));
  }
  account_card(app, images);
}

void account_text(const app::AccountCardView& view, app::Color32 subtitle_colour, float width) {
  const auto& p = current_palette();
  ImGui::BeginGroup();
  // No vertical spacing, so the subtitle follows right below the title; the group makes both lines
  // one item for the caller.
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(ImGui::GetStyle().ItemSpacing.x, 0));
  const std::string title = one_line(font(app::type::kCaption), view.title, width, view.title_cut);
  label(app::type::kCaption, p.text, title);
  // Probed right after its label, as the probe takes the rectangle of the last item.
  probe_last_item("text", title, true);
  const std::string subtitle = one_line(font(app::type::kSmall), view.subtitle, width, view.subtitle_cut);
  label(app::type::kSmall, subtitle_colour, subtitle);
  probe_last_item("text", subtitle, true);
  ImGui::PopStyleVar();
  ImGui::EndGroup();
}

bool settings_chip(const std::optional<Picture>& picture, bool badge) {
  const Response r = icon_button("corvane-settings-chip", picture, badge);
  // Comes before the tooltip, so that the rectangle recorded is the button's.
  probe_last_item("chip", "Settings and activity", true, r.hovered ? "hovered" : "");
  if (r.hovered) themed_tooltip("Settings and activity");
  return r.clicked;
}

}  // namespace corvane::gui
