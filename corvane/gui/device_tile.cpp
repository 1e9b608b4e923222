/*
 * Draws the selected device's tile anew each frame: heading, Halvex card, signature and UniqueID
 * blocks and a release notice, or the connect prompt when there is no view. Texts and states come
 * from one view taken at the start of the frame, and each part draws at the ImGui cursor the part
 * before left, so the order of calls is the layout. The card's functions only return what was
 * clicked; device_tile carries it out once the card is drawn. The height the two status columns
 * share is kept in the app from one frame to the next.
 */
#include "corvane/gui/device_tile.hpp"

#include <imgui_internal.h>

#include <algorithm>
#include <cmath>
#include <string>

#include "corvane/gui/item_probe.hpp"
#include "corvane/gui/main_screen.hpp"
#include "corvane/gui/theme.hpp"
#include "corvane/gui/widgets.hpp"

namespace corvane::gui {

namespace {

using app::Color32;
using app::FontWeight;

// Space between the two status columns: the item spacing plus 14.
constexpr float kColumnGap = 8 + 14;
// The remembered height follows a change only beyond this.
constexpr float kHeightSlack = 0.5f;

// Holds one request per frame; None means that nothing in the card was clicked.
enum class TileAction { None, Install, Renew, Settings };

// The right edge of the last item, in the window's own coordinates (as the cursor).
float last_item_right() { return ImGui::GetItemRectMax().x - ImGui::GetWindowPos().x + ImGui::GetScrollX(); }

// Puts the next item, `width` wide and `height` high, beside the last one (centred on a
// line `line` high that began at `top`) when it fits before `left + room`; else it goes on
// the next line. Rows of buttons wrap like text.
// Returns whether it goes beside.
bool beside_or_below(float left, float room, float width, float spacing, float top, float line, float height) {
  // With left 0, room 300, the last item ending at 180 and spacing 18, a width of 100 ends at 298
  // and fits, while 110 ends at 308 and does not. On false the cursor is untouched, already at the
  // start of the next line.
  if (last_item_right() + spacing + width > left + room) return false;
  ImGui::SameLine(0, spacing);
  ImGui::SetCursorPosY(top + (line - height) / 2);
  return true;
}

void heading(const app::TileView& view) {
  const auto& p = current_palette();
  accent_caption("Connected with a cable");
  add_space(2);
  label(view.name_face, p.text, view.name);
  probe_last_item("heading", view.name, true);
  add_space(4);
  secondary_text(view.platform_line);
  add_space(20);
}

void halvex_header(const app::TileView& view, const Images& images) {
  const auto& p = current_palette();
  const ImVec2 at = ImGui::GetCursorScreenPos();
  // The square is reserved even without a texture, so the texts beside it keep their place.
  ImGui::Dummy(ImVec2(56, 56));
  const ImTextureID mark = theme_is_dark() ? images.halvex_dark : images.halvex_light;
  if (mark != nullptr) {
    ImGui::GetWindowDrawList()->AddImageRounded(mark, at, ImVec2(at.x + 56, at.y + 56), ImVec2(0, 0), ImVec2(1, 1),
                                                IM_COL32_WHITE, 13);
  }
  ImGui::SameLine();
  // The group keeps the lines below stacked to the right of the mark; without it the second line
  // would return to the window's left edge.
  ImGui::BeginGroup();
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(ImGui::GetStyle().ItemSpacing.x, 2));
  add_space(4);
  label(app::type::kCaption, p.text, "Halvex");
  switch (view.header) {
    case app::HalvexHeader::Installed:
      label(app::type::kHalvexTitle, p.text, view.halvex_title);
      break;
    case app::HalvexHeader::Looking: {
      const ImVec2 cell = ImGui::GetCursorScreenPos();
      const float line = font(app::type::kTitle)->FontSize;
      ImGui::Dummy(ImVec2(18, 18));
      spinner(ImGui::GetWindowDrawList(), p.text_secondary, ImVec2(cell.x + 9, cell.y + 9), 9);
      ImGui::SameLine();
      // Centres the title on the 18 pixel spinner: a 22 pixel font starts 2 pixels above the
      // spinner's top.
      ImGui::SetCursorScreenPos(ImVec2(ImGui::GetCursorScreenPos().x, cell.y + (18 - line) / 2));
      label(app::type::kTitle, p.text, "Looking for Halvex\u2026");
      break;
    }
    case app::HalvexHeader::Absent:
      label(app::type::kHalvexTitle, p.text, "Not on this device yet.");
      break;
  }
  ImGui::PopStyleVar();
  ImGui::EndGroup();
}

void progress_row(const app::JobProgress& job, float width) {
  const auto& p = current_palette();
  const std::string percent = app::percent_text(job);
  const float percent_width = text_width(app::type::kNote, percent);
  const ImVec2 row = ImGui::GetCursorPos();
  // The percentage is measured first and the step text cut to what it leaves: of 300 pixels, a 30
  // pixel percentage and the gap of 8 leave 262. The floor of 1 keeps the cut width positive in a
  // very narrow tile.
  label(app::type::kControl, p.text,
        one_line(font(app::type::kControl), job.step, std::max(width - percent_width - 8, 1.0f)));
  // The percentage is drawn back up on the step's line, so the position under the step is kept
  // here and restored afterwards for the track.
  const float after = ImGui::GetCursorPosY();
  ImGui::SetCursorPos(ImVec2(row.x + width - percent_width, row.y + 1));
  unwrapped_label(app::type::kNote, p.text_tertiary, percent);
  probe_last_item("text", "percent", true);
  ImGui::SetCursorPos(ImVec2(row.x, after));

  const ImVec2 at = ImGui::GetCursorScreenPos();
  ImGui::Dummy(ImVec2(width, 6));
  ImDrawList* dl = ImGui::GetWindowDrawList();
  const ImVec2 end(at.x + width, at.y + 6);
  dl->AddRectFilled(at, end, to_u32(current_colors().progress_track), 3);
  probe_rect("track", "progress", at, end, true);
  const float filled = width * job.shown_fraction();
  // A fill of half a pixel or less is neither drawn nor probed: 300 pixels at a fraction of 0.001
  // would give 0.3.
  if (filled > 0.5f) {
    const ImVec2 fill_end(at.x + filled, end.y);
    dl->AddRectFilled(at, fill_end, to_u32(p.accent), 3);
    probe_rect("bar", "progress", at, fill_end, true);
  }
}

TileAction buttons(const app::TileView& view, float width) {
  TileAction action = TileAction::None;
  const float left = ImGui::GetCursorPosX();
  const float top = ImGui::GetCursorPosY();
  // These two numbers come back below, 18 as the gap before the link and 10 under the button's 36
  // pixel line, so they must change together.
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(18, 10));
  // The label holds an outside version: cut so that the button fits the tile.
  if (primary_button(one_line(font(app::type::kPrimaryButton), view.button_text, std::max(width - 40, 1.0f)),
                     view.buttons_enabled)
          .clicked) {
    action = TileAction::Install;
  }
  if (view.renew_shown) {
    const float link_height = font(app::type::kLink)->FontSize + 4;
    const bool beside = beside_or_below(left, width, text_width(app::type::kLink, "Renew signature \u203A"),
                                        18, top, 36, link_height);
    if (link_button("Renew signature", view.buttons_enabled).clicked) action = TileAction::Renew;
    // The next line starts under the button, not under the centred link.
    if (beside) ImGui::SetCursorPosY(top + 36 + 10);
  }
  ImGui::PopStyleVar();
  return action;
}

TileAction missing_source_row(std::string_view reason, float width) {
  const auto& p = current_palette();
  const float left = ImGui::GetCursorPosX();
  const float top = ImGui::GetCursorPosY();
  const float link_height = font(app::type::kLink)->FontSize + 4;
  const float text_height = font(app::type::kBody)->FontSize;
  // Lowers the text to the middle of the link's line: with a 16 pixel link font the line is 20
  // high, and a 14 pixel text starts 3 lower.
  ImGui::SetCursorPosY(top + (link_height - text_height) / 2);
  label(app::type::kBody, p.text_secondary, reason);
  beside_or_below(left, width, text_width(app::type::kLink, "Settings \u203A"), 8, top, link_height,
                  link_height);
  return link_button("Settings", true).clicked ? TileAction::Settings : TileAction::None;
}

TileAction halvex_card(const app::TileView& view, const Images& images, float width) {
  const auto& p = current_palette();
  halvex_header(view, images);
  add_space(14);
  TileAction action = TileAction::None;
  // While a job reports progress its row replaces the buttons, so the card cannot ask for a second
  // install or renewal.
  if (view.progress) {
    progress_row(*view.progress, width);
  } else {
    action = buttons(view, width);
  }
  if (view.failure) {
    add_space(8);
    // An empty failure is drawn as a space, so the label still has a text to lay out.
    label(app::type::kControl, p.danger, view.failure->empty() ? std::string_view(" ") : *view.failure);
  }
  if (view.missing_source) {
    add_space(8);
    // Only a real click replaces the action; assigning None here would lose an Install or Renew
    // clicked above in the same frame.
    if (const TileAction asked = missing_source_row(*view.missing_source, width); asked != TileAction::None) {
      action = asked;
    }
  }
  return action;
}

// Two status blocks side by side, both padded to the height remembered from the last
// frames. What is remembered is the taller block's own height, not its padded one, so the
// blocks shrink again once their texts need less room.
void status_columns(app::App& app, const app::TileView& view, float width) {
  // A width of 422 gives two columns of 200, the second starting 222 from the left.
  const float column = std::max((width - kColumnGap) / 2, 1.0f);
  const ImVec2 at = ImGui::GetCursorPos();
  // Read once before drawing, so that both blocks are padded to the same height.
  const float wanted = app.tile_height;
  // The wrap position is an x in the window's coordinates, not a width, hence the added column
  // start.
  ImGui::PushTextWrapPos(at.x + column);
  const float left = info_block("Signature", view.signature, column, wanted);
  ImGui::PopTextWrapPos();
  const float left_bottom = ImGui::GetCursorPosY();
  ImGui::SetCursorPos(ImVec2(at.x + column + kColumnGap, at.y));
  ImGui::PushTextWrapPos(at.x + width);
  const float right = info_block("UniqueID", view.unique_id, column, wanted);
  ImGui::PopTextWrapPos();
  const float right_bottom = ImGui::GetCursorPosY();
  // On a frame where a text has just grown the remembered height is out of date and the columns
  // end at different heights; what follows goes under the lower one.
  ImGui::SetCursorPos(ImVec2(at.x, std::max(left_bottom, right_bottom)));
  const float taller = std::max(left, right);
  // With 80 remembered and blocks of 60 and 95, this frame pads the first to 80 and stores 95, and
  // the next pads it to 95.
  if (std::fabs(taller - app.tile_height) > kHeightSlack) app.tile_height = taller;
}

void release_block(const app::ReleaseNotice& notice) {
  const auto& p = current_palette();
  add_space(14);
  // For this kind only the text is drawn, as a quiet note; the notice's title is not used.
  if (notice.kind == app::ReleaseNotice::Kind::Unreachable) {
    label(app::type::kNote, p.text_tertiary, notice.text);
    return;
  }
  label(app::type::kCaption, p.text, "From Tarnwick");
  label(app::type::kReleaseTitle, p.text, notice.title);
  label(app::type::kBody, p.text_secondary, notice.text);
}

}  // namespace

float info_block(std::string_view caption, const app::InfoValue& value, float width, float min_height) {
  const auto& p = current_palette();
  const float top = ImGui::GetCursorPosY();
  ImGui::BeginGroup();
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(ImGui::GetStyle().ItemSpacing.x, 4));
  label(app::type::kCaption, p.text, caption);
  // The colour is a pointer to a palette member, looked up in the palette of this frame, so it
  // follows a change of theme.
  label(app::type::kStatusValue, p.*value.colour, value.value);
  probe_last_item("value", value.value, true);
  label(app::type::kBody, p.text_secondary, value.detail);
  ImGui::PopStyleVar();
  // Own height: from the top to the detail's foot.
  const float height = ImGui::GetItemRectMax().y - ImGui::GetWindowPos().y + ImGui::GetScrollY() - top;
  if (height < min_height) {
    // With top at 100, a minimum of 80 and texts 60 high, the cursor goes to 180. The empty item
    // there extends the group's rectangle to the padded foot, and is at most 1 pixel wide so that
    // it does not widen the group.
    ImGui::SetCursorPosY(top + min_height);
    ImGui::Dummy(ImVec2(std::min(width, 1.0f), 0));
  }
  ImGui::EndGroup();
  probe_last_item("block", caption, true);
  return height;
}

void device_tile(app::App& app, const Images& images, float width, float available_height) {
  const auto view = app::tile_view(app, app.clock().wall(), width);
  // The selected device is dereferenced below without another test, so tile_view must give no view
  // whenever no device is selected.
  if (!view) {
    connect_prompt(app, available_height);
    return;
  }
  // The device as it is this frame: a click acts on it even if a message moves things.
  const device::Device device = *app.selected();
  heading(*view);
  const TileAction action = halvex_card(*view, images, width);
  // The blocks below still show the view taken before the click; a job started here can appear in
  // the card from the next frame on.
  switch (action) {
    case TileAction::Install:
      app.start_install(device, false);
      break;
    case TileAction::Renew:
      app.start_install(device, true);
      break;
    case TileAction::Settings:
      app.sheet.page = app::SheetPage::Settings;
      break;
    case TileAction::None:
      break;
  }

  add_space(14);
  // Stacked blocks take the full width and a minimum of 0, which never pads. The remembered column
  // height is neither read nor changed, so it is still there when the tile is wide enough for
  // columns again.
  if (view->stacked) {
    info_block("Signature", view->signature, width, 0);
    add_space(14);
    info_block("UniqueID", view->unique_id, width, 0);
  } else {
    status_columns(app, *view, width);
  }
  if (view->release) release_block(*view->release);
}

}  // namespace corvane::gui
