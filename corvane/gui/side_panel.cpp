#include "corvane/gui/side_panel.hpp"

#include <imgui_internal.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <string>

#include "corvane/app/screen_views.hpp"

namespace corvane::gui {

namespace {

using app::Color32;
using app::FontWeight;

constexpr float kIconCell = 30;

// `letter` centred on a filled disc.
void letter_disc(ImDrawList* dl, ImVec2 centre, float radius, Color32 fill, std::string_view letter, ImFont* f,
                 Color32 colour) {
  dl->AddCircleFilled(centre, radius, to_u32(fill), 48);
  const ImVec2 size = f->CalcTextSizeA(f->FontSize, FLT_MAX, 0, letter.data(), letter.data() + letter.size());
  dl->AddText(f, f->FontSize, ImVec2(std::floor(centre.x - size.x / 2), std::floor(centre.y - size.y / 2)),
              to_u32(colour), letter.data(), letter.data() + letter.size());
}

// The gear of the settings button: a disc, eight teeth and a hub in the cell's background.
void gear(ImDrawList* dl, ImVec2 c, ImU32 colour, ImU32 hub) {
  dl->AddCircleFilled(c, 6.2f, colour, 32);
  for (int k = 0; k < 8; ++k) {
    const float angle = static_cast<float>(k) * std::numbers::pi_v<float> / 4;
    const ImVec2 along(std::cos(angle), std::sin(angle));
    const ImVec2 across(-along.y, along.x);
    const auto at = [&](float distance, float half_width) {
      return ImVec2(c.x + along.x * distance + across.x * half_width, c.y + along.y * distance + across.y * half_width);
    };
    dl->AddQuadFilled(at(5.2f, -1.4f), at(8.4f, -2.0f), at(8.4f, 2.0f), at(5.2f, 1.4f), colour);
  }
  dl->AddCircleFilled(c, 2.5f, hub, 16);
}

}  // namespace

void disc_image(const Picture& picture, ImVec2 min, ImVec2 max) {
  if (picture.texture == nullptr) return;
  // The middle square of the picture, as texture coordinates.
  ImVec2 uv0(0, 0);
  ImVec2 uv1(1, 1);
  const float w = picture.size.x;
  const float h = picture.size.y;
  if (w > 0 && h > 0 && w != h) {
    const float side = std::min(w, h);
    uv0 = ImVec2((w - side) / 2 / w, (h - side) / 2 / h);
    uv1 = ImVec2(1 - uv0.x, 1 - uv0.y);
  }
  const float rounding = std::min((max.x - min.x) / 2, 255.0f);
  ImGui::GetWindowDrawList()->AddImageRounded(picture.texture, min, max, uv0, uv1, IM_COL32_WHITE, rounding);
}

void avatar(std::string_view name, const std::optional<Picture>& picture) {
  const ImVec2 at = ImGui::GetCursorScreenPos();
  ImGui::Dummy(ImVec2(40, 40));
  const ImVec2 end(at.x + 40, at.y + 40);
  if (picture) {
    disc_image(*picture, at, end);
    return;
  }
  const auto& p = current_palette();
  letter_disc(ImGui::GetWindowDrawList(), ImVec2(at.x + 20, at.y + 20), 20, p.accent, app::avatar_letter(name),
              font(FontWeight::Semibold, 17), p.on_accent);
}

Response icon_button(std::string_view id, const std::optional<Picture>& picture, bool badge) {
  const auto& p = current_palette();
  const bool dark = theme_is_dark();
  const ImVec2 at = ImGui::GetCursorScreenPos();
  ImGui::PushID(id.data(), id.data() + id.size());
  Response out;
  out.clicked = ImGui::InvisibleButton("icon", ImVec2(kIconCell, kIconCell));
  out.hovered = ImGui::IsItemHovered();
  ImGui::PopID();

  ImDrawList* dl = ImGui::GetWindowDrawList();
  const ImVec2 end(at.x + kIconCell, at.y + kIconCell);
  const ImVec2 centre(at.x + kIconCell / 2, at.y + kIconCell / 2);
  const Color32 hover_fill = Color32::hex(dark ? 0x2c2c2eff : 0xf5f5f7ff);
  if (out.hovered) dl->AddRectFilled(at, end, to_u32(hover_fill), 8);
  const Color32 icon = out.hovered ? p.text : p.text_secondary;
  if (picture && picture->texture != nullptr) {
    // Fitted into 17 by 17 points, keeping its shape.
    const float w = std::max(picture->size.x, 1.0f);
    const float h = std::max(picture->size.y, 1.0f);
    const float scale = 17 / std::max(w, h);
    const ImVec2 half(w * scale / 2, h * scale / 2);
    dl->AddImage(picture->texture, ImVec2(centre.x - half.x, centre.y - half.y),
                 ImVec2(centre.x + half.x, centre.y + half.y), ImVec2(0, 0), ImVec2(1, 1), to_u32(icon));
  } else {
    const Color32 hub = out.hovered ? hover_fill : Color32::hex(dark ? 0x1c1c1eff : 0xffffffff);
    gear(dl, centre, to_u32(icon), to_u32(hub));
  }
  if (badge) dl->AddCircleFilled(ImVec2(end.x - 6, at.y + 6), 3.2f, to_u32(p.accent), 16);
  return out;
}

}  // namespace corvane::gui
