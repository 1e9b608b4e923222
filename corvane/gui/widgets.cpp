#include "corvane/gui/widgets.hpp"

#include <imgui_internal.h>

#include <algorithm>
#include <string>

#include "corvane/gui/item_probe.hpp"
#include "corvane/gui/theme.hpp"

namespace corvane::gui {

namespace {

using app::FontWeight;

constexpr float kIcon = 16;
constexpr float kMark = 9;
constexpr float kIconSpace = 7;
constexpr float kRowHeight = 30;  // the interaction height
constexpr float kBoxRounding = 4;

struct Choice {
  ImRect rect;
  ImRect icon;
  bool clicked = false;
  bool hovered = false;
  bool held = false;
  bool visible = false;
};

// Allocates the icon and the label as one clickable row and draws the label, cut to one
// line of the room left on the row.
Choice choice_row(std::string_view label) {
  Choice out;
  ImGuiWindow* window = ImGui::GetCurrentWindow();
  ImFont* f = font(FontWeight::Regular, 14);
  ImGui::PushFont(f);
  const std::string shown = one_line(label, std::max(ImGui::GetContentRegionAvail().x - kIcon - kIconSpace, 1.0f));
  ImGui::PopFont();
  const ImVec2 text = f->CalcTextSizeA(f->FontSize, FLT_MAX, 0.0f, shown.data(), shown.data() + shown.size());
  const ImVec2 size(kIcon + kIconSpace + text.x, std::max(kRowHeight, text.y));
  const ImVec2 pos = window->DC.CursorPos;
  out.rect = ImRect(pos, ImVec2(pos.x + size.x, pos.y + size.y));
  const float middle = pos.y + size.y / 2;
  out.icon = ImRect(ImVec2(pos.x, middle - kIcon / 2), ImVec2(pos.x + kIcon, middle + kIcon / 2));
  const ImGuiID id = ImHashData(label.data(), label.size(), window->IDStack.back());
  ImGui::ItemSize(size);
  if (!ImGui::ItemAdd(out.rect, id)) return out;
  out.visible = true;
  out.clicked = ImGui::ButtonBehavior(out.rect, id, &out.hovered, &out.held);
  if (out.hovered) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
  window->DrawList->AddText(f, f->FontSize, ImVec2(out.icon.Max.x + kIconSpace, middle - text.y / 2),
                            to_u32(current_palette().text), shown.data(), shown.data() + shown.size());
  return out;
}

// The icon's fill and outline for the pointer's state, as the theme's widget visuals give them.
struct IconLook {
  app::Color32 fill;
  app::Color32 outline;
  float outline_width;
};

IconLook icon_look(const Choice& c) {
  const auto& p = current_palette();
  if (c.held) return {p.border, p.accent, 1.5f};
  if (c.hovered) return {current_colors().hovered_fill, p.border, 1.0f};
  return {p.surface, p.hairline, 1.0f};
}

// The probe's state words: what the widget shows, then "hovered".
std::string probe_state(bool on, const char* word, bool hovered) {
  std::string state = on ? word : "";
  if (hovered) state += state.empty() ? "hovered" : " hovered";
  return state;
}

}  // namespace

bool radio(std::string_view label, bool chosen) {
  const Choice c = choice_row(label);
  if (!c.visible) return false;
  probe_rect("radio", label, c.rect.Min, c.rect.Max, true, probe_state(chosen, "chosen", c.hovered));
  const auto& p = current_palette();
  ImDrawList* dl = ImGui::GetWindowDrawList();
  const ImVec2 centre = c.icon.GetCenter();
  const IconLook look = icon_look(c);
  dl->AddCircleFilled(centre, kIcon / 2, to_u32(look.fill), 24);
  dl->AddCircle(centre, kIcon / 2 - look.outline_width / 2, to_u32(chosen ? p.accent : look.outline), 24,
                chosen ? 1.5f : look.outline_width);
  if (chosen) dl->AddCircleFilled(centre, kMark / 2, to_u32(p.accent), 16);
  return c.clicked;
}

bool check_box(std::string_view label, bool& checked) {
  const Choice c = choice_row(label);
  if (!c.visible) return false;
  if (c.clicked) checked = !checked;
  probe_rect("check_box", label, c.rect.Min, c.rect.Max, true, probe_state(checked, "checked", c.hovered));
  const auto& p = current_palette();
  ImDrawList* dl = ImGui::GetWindowDrawList();
  if (checked) {
    dl->AddRectFilled(c.icon.Min, c.icon.Max, to_u32(c.hovered || c.held ? p.accent_hover : p.accent), kBoxRounding);
    // The tick spans the inner square.
    const ImVec2 centre = c.icon.GetCenter();
    const ImVec2 mark_min(centre.x - kMark / 2, centre.y - kMark / 2);
    const ImVec2 points[3] = {ImVec2(mark_min.x, mark_min.y + kMark * 0.55f),
                              ImVec2(mark_min.x + kMark * 0.38f, mark_min.y + kMark * 0.9f),
                              ImVec2(mark_min.x + kMark, mark_min.y + kMark * 0.1f)};
    dl->AddPolyline(points, 3, to_u32(p.on_accent), ImDrawFlags_None, 1.75f);
  } else {
    const IconLook look = icon_look(c);
    dl->AddRectFilled(c.icon.Min, c.icon.Max, to_u32(look.fill), kBoxRounding);
    const float inset = look.outline_width / 2;
    dl->AddRect(ImVec2(c.icon.Min.x + inset, c.icon.Min.y + inset), ImVec2(c.icon.Max.x - inset, c.icon.Max.y - inset),
                to_u32(look.outline), kBoxRounding, ImDrawFlags_None, look.outline_width);
  }
  return c.clicked;
}

}  // namespace corvane::gui
