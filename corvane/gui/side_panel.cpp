/*
 * Lays out one immediate-mode column from top to bottom and writes clicks straight back into the
 * app state. side_panel_contents draws the header, the heading line and a scrolling list, then
 * places the foot by its measured height. Rows and the account card share a pattern: an invisible
 * button claims the area and takes the click, then the visuals are painted over it at the saved
 * screen position. A click changes only app.selected_device or app.sheet.page. Both entry points
 * need a current ImGui window and an installed theme.
 */
#include "corvane/gui/side_panel.hpp"

#include <imgui_internal.h>

#include <algorithm>
#include <cmath>
#include <string>

#include "corvane/app/screen_views.hpp"
#include "corvane/gui/item_probe.hpp"
#include "corvane/gui/main_screen.hpp"
#include "corvane/gui/theme.hpp"
#include "corvane/gui/widgets.hpp"

namespace corvane::gui {

namespace {

using app::FontWeight;

constexpr float kRowHeight = 50;

// One device in the list, the full available width and 50 points high; true when clicked.
bool device_row(int index, const device::Device& device, bool selected) {
  const auto& p = current_palette();
  // At least 1, because ImGui asserts on an invisible button of zero size.
  const float width = std::max(ImGui::GetContentRegionAvail().x, 1.0f);
  const ImVec2 at = ImGui::GetCursorScreenPos();
  // Ids by position: a device's name or UDID is outside text.
  ImGui::PushID(index);
  // The button also moves the layout cursor past the row, so everything below draws at coordinates
  // taken from `at` and leaves the layout alone.
  const bool clicked = ImGui::InvisibleButton("row", ImVec2(width, kRowHeight));
  const bool hovered = ImGui::IsItemHovered();
  ImGui::PopID();
  const ImVec2 end(at.x + width, at.y + kRowHeight);
  std::string state = selected ? "selected" : "";
  if (hovered) state += state.empty() ? "hovered" : " hovered";
  probe_rect("row", device.name, at, end, true, state);

  ImDrawList* dl = ImGui::GetWindowDrawList();
  // Selection wins over hover, so a selected row looks the same under the pointer.
  if (selected) {
    dl->AddRectFilled(at, end, to_u32(p.accent_wash), 10);
  } else if (hovered) {
    dl->AddRectFilled(at, end, to_u32(p.hairline), 10);
  }
  const bool tablet = app::platform_name(device.name) == "iPadOS";
  const ImVec2 outline = tablet ? ImVec2(18, 24) : ImVec2(13, 23);
  const ImVec2 centre(at.x + 20, at.y + kRowHeight / 2);
  dl->AddRect(ImVec2(centre.x - outline.x / 2, centre.y - outline.y / 2),
              ImVec2(centre.x + outline.x / 2, centre.y + outline.y / 2), to_u32(selected ? p.accent : p.text_secondary),
              tablet ? 3.0f : 4.0f, 0, 1.6f);

  ImFont* name_font = font(app::type::kRowTitle);
  // 48 is the 40-point text inset plus 8 points kept free on the right: a 240-point row gives the
  // name 192.
  const std::string name = one_line(name_font, device.name, std::max(width - 48, 1.0f));
  draw_text(dl, name_font, ImVec2(at.x + 40, at.y + 8), to_u32(selected ? p.accent : p.text), name);
  ImFont* line_font = font(app::type::kNote);
  const std::string line = one_line(line_font, std::string(app::platform_name(device.name)) + " " + device.ios_version,
                                    std::max(width - 48, 1.0f));
  draw_text(dl, line_font, ImVec2(at.x + 40, at.y + 28), to_u32(p.text_secondary), line);
  return clicked;
}

void header(const Images& images) {
  const auto& p = current_palette();
  // The narrow horizontal spacing is the gap SameLine leaves between mark and title; it must be
  // popped before anything else is laid out.
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(2, ImGui::GetStyle().ItemSpacing.y));
  const ImVec2 at = ImGui::GetCursorScreenPos();
  // The space is reserved even without a picture, so the title stays in the same place.
  ImGui::Dummy(ImVec2(24, 20));
  if (images.tarnwick_mark != nullptr) {
    ImGui::GetWindowDrawList()->AddImage(images.tarnwick_mark, at, ImVec2(at.x + 24, at.y + 20), ImVec2(0, 0),
                                         ImVec2(1, 1), to_u32(p.text));
  }
  ImGui::SameLine();
  // Centres the title on the 20-point mark: a 16-point face would start 2 points down, one taller
  // than 20 slightly above it.
  ImGui::SetCursorScreenPos(ImVec2(ImGui::GetCursorScreenPos().x, at.y + (20 - font(app::type::kTitle)->FontSize) / 2));
  label(app::type::kTitle, p.text, "Corvane");
  ImGui::PopStyleVar();
}

// The card's 30-point avatar: the desktop user's picture, else a letter disc.
void card_avatar(const app::AccountCardView& view, const std::optional<Picture>& picture, ImVec2 at) {
  const ImVec2 end(at.x + 30, at.y + 30);
  if (picture) {
    disc_image(*picture, at, end);
    return;
  }
  const auto& p = current_palette();
  letter_disc(ImGui::GetWindowDrawList(), ImVec2(at.x + 15, at.y + 15), 15, view.known ? p.accent : p.border,
              view.letter, font(app::type::kCardLetter), view.known ? p.on_accent : p.text_secondary);
}

}  // namespace

void account_card(app::App& app, const Images& images) {
  const auto& p = current_palette();
  const app::AccountCardView view = app::account_card_view(app);
  const float width = std::max(ImGui::GetContentRegionAvail().x, 1.0f);
  const ImVec2 at = ImGui::GetCursorScreenPos();
  const ImVec2 end(at.x + width, at.y + kAccountCardHeight);
  ImDrawList* dl = ImGui::GetWindowDrawList();
  dl->AddRectFilled(at, end, to_u32(p.card), 14);
  dl->AddRect(at, end, to_u32(theme_is_dark() ? p.border : p.hairline), 14, 0, 1);

  // The whole card answers clicks; the chip drawn over it takes its own (without the
  // overlap allowance ImGui 1.86 would give the card the chip's click).
  bool asked = ImGui::InvisibleButton("corvane-account", ImVec2(width, kAccountCardHeight));
  ImGui::SetItemAllowOverlap();
  const bool card_hovered = ImGui::IsItemHovered();
  // Where layout resumes below the card; the contents drawn next move the cursor back inside it.
  const ImVec2 after = ImGui::GetCursorScreenPos();
  probe_rect("card", view.title, at, end, true, card_hovered ? "hovered" : "");

  const ImVec2 content(at.x + 10, at.y + 8);
  const float inner = std::max(width - 20, 1.0f);
  // Leaves the 30-point chip and a 4-point gap. For a 240-point card, inner is 220 and left_width
  // 186; the text, after the avatar's 38, gets 148 and ends 4 points before the chip.
  const float left_width = std::max(inner - 34, 40.0f);
  card_avatar(view, images.user_picture, ImVec2(content.x, content.y + 2));
  ImGui::SetCursorScreenPos(ImVec2(content.x + 30 + 8, content.y));
  account_text(view, p.text_secondary, std::max(left_width - 38, 1.0f));

  ImGui::SetCursorScreenPos(ImVec2(content.x + inner - 30, content.y + 2));
  if (settings_chip(std::nullopt, app.job.has_value())) asked = true;
  ImGui::SetCursorScreenPos(after);
  ImGui::Dummy(ImVec2(0, 0));

  if (asked) app.sheet.page = app::SheetPage::Settings;
}

void side_panel_contents(app::App& app, const Images& images) {
  const auto& p = current_palette();
  header(images);

  add_space(22);
  const float top = ImGui::GetCursorPosY();
  label(app::type::kOverline, p.text_tertiary, "DEVICES");
  const float after = ImGui::GetCursorPosY();
  // Goes back up to the heading's line to right-align the link, shifted by half the difference in
  // font sizes so the two centres match. The cursor then returns to `after`, as if the link took
  // no height.
  ImGui::SetCursorPos(ImVec2(ImGui::GetWindowContentRegionMax().x - refresh_link_width(),
                             top + (font(app::type::kOverline)->FontSize - font(app::type::kNote)->FontSize) / 2));
  refresh_link(app, p.accent);
  ImGui::SetCursorPosY(after);
  add_space(6);

  // The list above the foot, scrolling when the devices outgrow it.
  const float spacing = ImGui::GetStyle().ItemSpacing.y;
  const float foot = account_footer_height(app);
  // The spacing is what ImGui adds after the child: 600 points free with a foot of 50 and spacing
  // of 8 give a list of 542. At least 1, since BeginChild reads zero or a negative height as "fill
  // what remains".
  const float list_height = std::max(ImGui::GetContentRegionAvail().y - foot - spacing, 1.0f);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
  if (ImGui::BeginChild("corvane-device-list", ImVec2(0, list_height), false, ImGuiWindowFlags_NoBackground)) {
    if (app.devices.empty()) label(app::type::kNote, p.text_tertiary, "Plug in your iPhone or iPad.");
    // Applied after the loop, so every row of this frame is drawn against the same selection; the
    // new highlight shows in the next one.
    std::optional<std::string> clicked;
    for (std::size_t i = 0; i < app.devices.size(); ++i) {
      const auto& device = app.devices[i];
      if (device_row(static_cast<int>(i), device, app.selected_device == device.udid)) clicked = device.udid;
    }
    if (clicked) app.selected_device = clicked;
  }
  // ImGui requires EndChild even when BeginChild returned false, so it stays outside the
  // condition.
  ImGui::EndChild();
  ImGui::PopStyleVar();

  // Pins the foot to the panel's bottom edge; in a panel too short for that it follows the list
  // instead of covering it.
  ImGui::SetCursorPosY(std::max(ImGui::GetCursorPosY(), ImGui::GetWindowContentRegionMax().y - foot));
  account_footer(app, images, ImGui::GetContentRegionAvail().x);
}

}  // namespace corvane::gui
