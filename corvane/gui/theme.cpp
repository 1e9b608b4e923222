#include "corvane/gui/theme.hpp"

#include <imgui_internal.h>
#include <imgui_stdlib.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <utility>
#include <vector>

#include "corvane/app/text_wrap.hpp"
#include "corvane/gui/fonts.hpp"
#include "corvane/gui/glyphs.hpp"
#include "corvane/gui/item_probe.hpp"
#include "corvane/gui/shadow.hpp"
#include "platform/text/one_line.hpp"

namespace corvane::gui {

namespace {

using app::FontWeight;

struct RegisteredFont {
  FontWeight weight;
  float size;
  ImFont* font;
};

struct ThemeState {
  bool dark = false;
  ImGuiStyle light_style;
  ImGuiStyle dark_style;
  std::vector<RegisteredFont> fonts;
  std::optional<double> repaint;
  std::unique_ptr<GlyphSources> glyphs;
  // The range lists the atlas's fonts point at: they must live as long as the atlas does.
  std::vector<ImWchar> interface_ranges;
  std::vector<std::vector<ImWchar>> fallback_ranges;
  float scale = 1;  // pixels per point the atlas is rasterised for
  bool scale_changed = false;
};

ThemeState& state() {
  static ThemeState s;
  return s;
}

const char* weight_name(FontWeight weight) {
  switch (weight) {
    case FontWeight::Regular:
      return "ui-regular";
    case FontWeight::Medium:
      return "ui-medium";
    case FontWeight::Semibold:
      return "ui-semibold";
    case FontWeight::Bold:
      return "ui-bold";
  }
  return "ui";
}

// A face rasterised at `scale` pixels per point, measured in points again: the screens
// lay text out in points and the renderer maps points to pixels.
void to_points(ImFont* f, float scale) {
  if (scale == 1) return;
  f->FontSize /= scale;
  f->Ascent /= scale;
  f->Descent /= scale;
  for (ImFontGlyph& g : f->Glyphs) {
    g.X0 /= scale;
    g.Y0 /= scale;
    g.X1 /= scale;
    g.Y1 /= scale;
    g.AdvanceX /= scale;
  }
  f->BuildLookupTable();
}

// One face: the interface font, with each desktop font merged in for the glyphs it lacks.
ImFont* add_face(ImFontAtlas* atlas, app::FontFace face) {
  ThemeState& s = state();
  const auto bytes = embedded_font(face.weight);
  ImFontConfig config;
  config.FontDataOwnedByAtlas = false;  // the bytes are the program's own read-only data
  // Three-times oversampling (the default) of 22 faces makes a 4096-square atlas; large
  // text needs none.
  const float pixels = face.size * s.scale;
  config.OversampleH = pixels < 19 ? 2 : 1;
  config.OversampleV = 1;
  std::snprintf(config.Name, sizeof config.Name, "%s %.1f", weight_name(face.weight), face.size);
  ImFont* font = atlas->AddFontFromMemoryTTF(const_cast<std::uint8_t*>(bytes.data()), static_cast<int>(bytes.size()),
                                             pixels, &config, s.interface_ranges.data());
  const auto& fallbacks = s.glyphs->fallbacks();
  for (std::size_t i = 0; i < fallbacks.size(); ++i) {
    ImFontConfig merged = config;
    merged.MergeMode = true;
    merged.FontNo = fallbacks[i].index;
    atlas->AddFontFromMemoryTTF(const_cast<std::uint8_t*>(fallbacks[i].bytes->data()),
                                static_cast<int>(fallbacks[i].bytes->size()), pixels, &merged,
                                s.fallback_ranges[i].data());
  }
  return font;
}

// Every face anew, with the glyphs found so far; the monospace face stays the toolkit's.
void build_fonts() {
  ThemeState& s = state();
  ImGuiIO& io = ImGui::GetIO();
  io.Fonts->Clear();
  s.fonts.clear();
  s.interface_ranges = s.glyphs->interface_ranges();
  s.fallback_ranges.clear();
  for (const auto& fallback : s.glyphs->fallbacks()) s.fallback_ranges.push_back(GlyphSources::ranges_of(fallback.code_points));
  // The body face first: it is the toolkit's default font.
  const app::FontFace body{FontWeight::Regular, 14};
  s.fonts.push_back({body.weight, body.size, add_face(io.Fonts, body)});
  for (const auto& face : app::font_faces()) {
    if (face.weight == body.weight && face.size == body.size) continue;
    s.fonts.push_back({face.weight, face.size, add_face(io.Fonts, face)});
  }
  io.FontDefault = s.fonts.front().font;
  ImFontConfig monospace;
  monospace.SizePixels = 13 * s.scale;
  ImFont* mono = io.Fonts->AddFontDefault(&monospace);
  io.Fonts->Build();
  for (const auto& f : s.fonts) to_points(f.font, s.scale);
  to_points(mono, s.scale);
}

ImGuiID hashed_id(std::string_view text) {
  ImGuiWindow* window = ImGui::GetCurrentWindow();
  return ImHashData(text.data(), text.size(), window->IDStack.back());
}

ImVec2 text_size(ImFont* f, std::string_view text) {
  return f->CalcTextSizeA(f->FontSize, FLT_MAX, 0.0f, text.data(), text.data() + text.size());
}

// Allocates a `size` rectangle at the cursor; when enabled it senses the mouse under an
// id hashed from `key`. Disabled, it is space only: no click, no hover.
struct Allocated {
  ImRect rect;
  bool visible = false;
  bool clicked = false;
  bool hovered = false;
  bool held = false;
};

Allocated allocate(std::string_view key, ImVec2 size, bool enabled) {
  Allocated out;
  ImGuiWindow* window = ImGui::GetCurrentWindow();
  const ImVec2 pos = window->DC.CursorPos;
  out.rect = ImRect(pos, ImVec2(pos.x + size.x, pos.y + size.y));
  if (!enabled) {
    ImGui::Dummy(size);
    out.visible = ImGui::IsRectVisible(out.rect.Min, out.rect.Max);
    return out;
  }
  const ImGuiID id = hashed_id(key);
  ImGui::ItemSize(size);
  if (!ImGui::ItemAdd(out.rect, id)) return out;
  out.visible = true;
  out.clicked = ImGui::ButtonBehavior(out.rect, id, &out.hovered, &out.held);
  if (out.hovered) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
  return out;
}

// `text` in `f` centred in `rect`.
void draw_centred(ImDrawList* dl, ImFont* f, const ImRect& rect, ImVec2 text_size, ImU32 colour, std::string_view text) {
  const ImVec2 at(rect.Min.x + (rect.GetWidth() - text_size.x) / 2, rect.Min.y + (rect.GetHeight() - text_size.y) / 2);
  dl->AddText(f, f->FontSize, at, colour, text.data(), text.data() + text.size());
}

}  // namespace

void request_repaint_within(double seconds) {
  auto& r = state().repaint;
  if (!r || seconds < *r) r = seconds;
}

ImU32 to_u32(app::Color32 colour) { return ImGui::ColorConvertFloat4ToU32(to_vec4(colour)); }

ImVec4 to_vec4(app::Color32 colour) {
  const auto c = colour.straight();
  return ImVec4(c[0], c[1], c[2], c[3]);
}

ImGuiStyle build_style(bool dark) {
  const app::Palette& p = app::palette(dark);
  const app::ThemeColors& extra = app::theme_colors(dark);
  ImGuiStyle style;
  if (dark) {
    ImGui::StyleColorsDark(&style);
  } else {
    ImGui::StyleColorsLight(&style);
  }

  style.FrameRounding = app::kFrameRounding;
  style.GrabRounding = app::kFrameRounding;
  style.TabRounding = app::kFrameRounding;
  style.ChildRounding = app::kFrameRounding;
  style.WindowRounding = app::kWindowRounding;
  style.PopupRounding = app::kPopupRounding;
  style.WindowBorderSize = 1;
  style.ChildBorderSize = 0;
  style.PopupBorderSize = 1;
  style.FrameBorderSize = 1;
  style.ItemSpacing = ImVec2(8, 8);
  // 14 across as the buttons' inner space; 8 down makes the toolkit's own 14-point
  // buttons the 30-point interaction height.
  style.FramePadding = ImVec2(14, 8);
  style.WindowPadding = ImVec2(22, 22);
  style.IndentSpacing = 22;
  style.WindowMenuButtonPosition = ImGuiDir_None;

  auto* c = style.Colors;
  c[ImGuiCol_Text] = to_vec4(p.text);
  c[ImGuiCol_TextDisabled] = to_vec4(p.text_tertiary);
  c[ImGuiCol_WindowBg] = to_vec4(p.background);
  c[ImGuiCol_ChildBg] = ImVec4(0, 0, 0, 0);
  c[ImGuiCol_PopupBg] = to_vec4(p.card);
  c[ImGuiCol_Border] = to_vec4(p.hairline);
  c[ImGuiCol_BorderShadow] = ImVec4(0, 0, 0, 0);
  // Idle, hovered and pressed widgets.
  c[ImGuiCol_FrameBg] = to_vec4(p.surface);
  c[ImGuiCol_FrameBgHovered] = to_vec4(extra.hovered_fill);
  c[ImGuiCol_FrameBgActive] = to_vec4(p.border);
  c[ImGuiCol_Button] = to_vec4(p.surface);
  c[ImGuiCol_ButtonHovered] = to_vec4(extra.hovered_fill);
  c[ImGuiCol_ButtonActive] = to_vec4(p.border);
  c[ImGuiCol_Header] = to_vec4(extra.selection_fill);
  c[ImGuiCol_HeaderHovered] = to_vec4(extra.hovered_fill);
  c[ImGuiCol_HeaderActive] = to_vec4(p.border);
  c[ImGuiCol_TitleBg] = to_vec4(p.card);
  c[ImGuiCol_TitleBgActive] = to_vec4(p.card);
  c[ImGuiCol_TitleBgCollapsed] = to_vec4(p.card);
  c[ImGuiCol_MenuBarBg] = to_vec4(p.background);
  c[ImGuiCol_ScrollbarBg] = ImVec4(0, 0, 0, 0);
  c[ImGuiCol_CheckMark] = to_vec4(p.accent);
  c[ImGuiCol_SliderGrab] = to_vec4(p.accent);
  c[ImGuiCol_SliderGrabActive] = to_vec4(p.accent_hover);
  c[ImGuiCol_Separator] = to_vec4(p.hairline);
  c[ImGuiCol_SeparatorHovered] = to_vec4(p.border);
  c[ImGuiCol_SeparatorActive] = to_vec4(p.accent);
  c[ImGuiCol_ResizeGrip] = ImVec4(0, 0, 0, 0);
  c[ImGuiCol_TableRowBg] = ImVec4(0, 0, 0, 0);
  c[ImGuiCol_TableRowBgAlt] = to_vec4(p.surface);
  c[ImGuiCol_TableBorderLight] = to_vec4(p.hairline);
  c[ImGuiCol_TableBorderStrong] = to_vec4(p.hairline);
  c[ImGuiCol_TextSelectedBg] = to_vec4(extra.selection_fill);
  c[ImGuiCol_NavHighlight] = to_vec4(p.accent);
  c[ImGuiCol_DragDropTarget] = to_vec4(p.accent);
  c[ImGuiCol_ModalWindowDimBg] = ImVec4(0, 0, 0, 100.0f / 255.0f);
  return style;
}

void install_theme(const DesktopScheme& desktop_scheme, std::unique_ptr<FontFinder> finder) {
  ThemeState& s = state();
  s.glyphs = std::make_unique<GlyphSources>(embedded_font(FontWeight::Regular),
                                            finder ? std::move(finder) : fontconfig_finder());
  s.glyphs->resolve();
  s.scale_changed = false;  // built for the scale set before
  build_fonts();

  s.light_style = build_style(false);
  s.dark_style = build_style(true);
  bool dark = false;
  switch (app::theme_preference(std::getenv("CORVANE_THEME"))) {
    case app::ThemePreference::Dark:
      dark = true;
      break;
    case app::ThemePreference::Light:
      dark = false;
      break;
    case app::ThemePreference::FollowDesktop:
      dark = app::desktop_scheme_is_dark(desktop_scheme ? desktop_scheme() : std::nullopt);
      break;
  }
  set_theme_dark(dark);
}

bool theme_is_dark() { return state().dark; }

void set_theme_dark(bool dark) {
  ThemeState& s = state();
  s.dark = dark;
  ImGui::GetStyle() = dark ? s.dark_style : s.light_style;
}

const app::Palette& current_palette() { return app::palette(state().dark); }
const app::ThemeColors& current_colors() { return app::theme_colors(state().dark); }

ImFont* font(FontWeight weight, float size) {
  ImFont* best = nullptr;
  float distance = FLT_MAX;
  for (const auto& f : state().fonts) {
    if (f.weight != weight) continue;
    const float d = std::fabs(f.size - size);
    if (d < distance) {
      distance = d;
      best = f.font;
    }
  }
  return best != nullptr ? best : ImGui::GetFont();
}

Response primary_button(std::string_view label, bool enabled) {
  ImFont* f = font(FontWeight::Semibold, 14.5f);
  const ImVec2 text = text_size(f, label);
  const Allocated a = allocate(label, ImVec2(text.x + 40, 36), enabled);
  if (a.visible) {
    const auto& p = current_palette();
    const app::Color32 fill =
        !enabled ? current_colors().primary_disabled : (a.hovered || a.held ? p.accent_hover : p.accent);
    ImDrawList* dl = ImGui::GetWindowDrawList();
    dl->AddRectFilled(a.rect.Min, a.rect.Max, to_u32(fill), 18);
    draw_centred(dl, f, a.rect, text, to_u32(p.on_accent), label);
  }
  probe_rect("button", label, a.rect.Min, a.rect.Max, enabled, a.hovered ? "hovered" : "");
  return {a.clicked, a.hovered};
}

Response secondary_button(std::string_view label, bool enabled) {
  ImFont* f = font(FontWeight::Medium, 14);
  const ImVec2 text = text_size(f, label);
  const Allocated a = allocate(label, ImVec2(text.x + 32, 32), enabled);
  if (a.visible) {
    const auto& p = current_palette();
    const auto& extra = current_colors();
    const app::Color32 fill = enabled && (a.hovered || a.held) ? extra.secondary_fill_hovered : extra.secondary_fill;
    ImDrawList* dl = ImGui::GetWindowDrawList();
    dl->AddRectFilled(a.rect.Min, a.rect.Max, to_u32(fill), 16);
    draw_centred(dl, f, a.rect, text, to_u32(enabled ? p.text : p.text_tertiary), label);
  }
  probe_rect("button", label, a.rect.Min, a.rect.Max, enabled, a.hovered ? "hovered" : "");
  return {a.clicked, a.hovered};
}

Response link_button(std::string_view label, bool enabled) {
  ImFont* f = font(FontWeight::Regular, 14.5f);
  const std::string shown = std::string(label) + " \u203A";
  const ImVec2 text = text_size(f, shown);
  const Allocated a = allocate(shown, ImVec2(text.x, text.y + 4), enabled);
  if (a.visible) {
    const auto& p = current_palette();
    ImDrawList* dl = ImGui::GetWindowDrawList();
    const ImU32 colour = to_u32(enabled ? p.accent : p.text_tertiary);
    dl->AddText(f, f->FontSize, ImVec2(a.rect.Min.x, a.rect.Min.y + 2), colour, shown.data(),
                shown.data() + shown.size());
    if (enabled && a.hovered) {
      const float y = a.rect.Max.y - 2;
      dl->AddLine(ImVec2(a.rect.Min.x, y), ImVec2(a.rect.Min.x + text.x, y), to_u32(p.accent), 1.0f);
    }
  }
  probe_rect("link", label, a.rect.Min, a.rect.Max, enabled, a.hovered ? "hovered" : "");
  return {a.clicked, a.hovered};
}

TextFieldResponse text_field(std::string& text, std::string_view hint, bool password, float width,
                             const TextFieldStyle& style) {
  TextFieldResponse out;
  const std::string hint_text(hint);
  ImGui::PushID(static_cast<int>(ImHashData(hint.data(), hint.size(), 0)));
  ImGui::PushFont(font(style.weight, style.size));
  ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, style.padding);
  ImGui::PushStyleColor(ImGuiCol_FrameBg, to_vec4(current_colors().text_field_fill));
  // The toolkit draws the hint as disabled text; a hint is weak text.
  ImGui::PushStyleColor(ImGuiCol_TextDisabled, to_vec4(current_palette().text_secondary));
  ImGui::SetNextItemWidth(width);
  ImGuiInputTextFlags flags = ImGuiInputTextFlags_EnterReturnsTrue;
  if (password) flags |= ImGuiInputTextFlags_Password;
  // Escape puts back the text the field had when it took the keyboard, and reports that
  // as an edit; but every keystroke since has been taken (and saved) already, and Escape
  // is what closes the dialog. So the field keeps its last frame's text.
  const bool was_active = ImGui::GetActiveID() == ImGui::GetID("##field");
  std::optional<std::string> before;
  if (was_active) before = text;
  if (style.take_focus) ImGui::SetKeyboardFocusHere();
  out.entered = ImGui::InputTextWithHint("##field", hint_text.c_str(), &text, flags);
  out.edited = ImGui::IsItemEdited();
  if (before && !ImGui::IsItemActive() && ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Escape), false)) {
    text = std::move(*before);
    out.edited = false;
  }
  out.hovered = ImGui::IsItemHovered();
  out.active = ImGui::IsItemActive();
  // The field with the keyboard wears the pressed state's accent outline.
  if (out.active) {
    ImGui::GetWindowDrawList()->AddRect(ImGui::GetItemRectMin(), ImGui::GetItemRectMax(), to_u32(current_palette().accent),
                                        ImGui::GetStyle().FrameRounding, 0, 1.5f);
  }
  probe_last_item("field", hint, true, out.active ? "active" : "");
  ImGui::PopStyleColor(2);
  ImGui::PopStyleVar();
  ImGui::PopFont();
  ImGui::PopID();
  return out;
}

namespace {

void coloured_label(ImFont* f, app::Color32 colour, std::string_view text) {
  ImGui::PushFont(f);
  ImGui::PushStyleColor(ImGuiCol_Text, to_vec4(colour));
  wrapped_text(text);
  ImGui::PopStyleColor();
  ImGui::PopFont();
}

}  // namespace

void secondary_text(std::string_view text) {
  coloured_label(font(FontWeight::Regular, 15), current_palette().text_secondary, text);
}

void accent_caption(std::string_view text) {
  coloured_label(font(FontWeight::Semibold, 13), current_palette().accent, text);
}

void two_tone_heading(std::string_view first, std::optional<std::string_view> second, float size) {
  ImFont* f = font(FontWeight::Bold, size);
  ImGui::BeginGroup();
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(ImGui::GetStyle().ItemSpacing.x, 0));
  coloured_label(f, current_palette().text, first);
  if (second) coloured_label(f, current_palette().accent, *second);
  ImGui::PopStyleVar();
  ImGui::EndGroup();
}

void spinner(ImDrawList* draw_list, app::Color32 colour, ImVec2 centre, float radius) {
  for (const auto& spoke : app::spinner_spokes(centre.x, centre.y, radius, ImGui::GetTime())) {
    const ImU32 c = to_u32(colour.scaled(spoke.strength));
    const ImVec2 a(spoke.x0, spoke.y0);
    const ImVec2 b(spoke.x1, spoke.y1);
    draw_list->AddLine(a, b, c, spoke.width);
    draw_list->AddCircleFilled(a, spoke.width / 2, c);
    draw_list->AddCircleFilled(b, spoke.width / 2, c);
  }
  request_repaint_within(app::kSpinnerRepaintSeconds);
}

void wrapped_text(std::string_view text) {
  ImGuiWindow* window = ImGui::GetCurrentWindow();
  const float wrap_pos = window->DC.TextWrapPos;
  // The toolkit's own wrapping breaks after full stops and commas: lines are broken here
  // and drawn unwrapped.
  ImGui::PushTextWrapPos(-1.0f);
  if (wrap_pos < 0) {
    ImGui::TextUnformatted(text.data(), text.data() + text.size());
  } else {
    ImFont* f = ImGui::GetFont();
    const float size = ImGui::GetFontSize();
    const auto lines = app::wrap_lines(text, ImGui::CalcWrapWidthForPos(window->DC.CursorPos, wrap_pos),
                                       [&](std::string_view t) {
                                         return f->CalcTextSizeA(size, FLT_MAX, 0, t.data(), t.data() + t.size()).x;
                                       });
    std::string joined;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (i > 0) joined += '\n';
      joined += lines[i];
    }
    ImGui::TextUnformatted(joined.data(), joined.data() + joined.size());
    // Where a text was broken, for the tests and the snapshots.
    if (lines.size() > 1 && item_probe() != nullptr) {
      const ImVec2 at = ImGui::GetItemRectMin();
      const float line_height = ImGui::GetTextLineHeight();
      for (std::size_t i = 0; i < lines.size(); ++i) {
        const float top = at.y + line_height * static_cast<float>(i);
        const float width = f->CalcTextSizeA(size, FLT_MAX, 0, lines[i].data(), lines[i].data() + lines[i].size()).x;
        probe_rect("line", lines[i], ImVec2(at.x, top), ImVec2(at.x + width, top + line_height), true);
      }
    }
  }
  ImGui::PopTextWrapPos();
}

void themed_tooltip(std::string_view text) {
  const auto& p = current_palette();
  // The toolkit's own frame is left out: the shadow must lie under the fill, in the
  // tooltip's own draw list, and out past its edges.
  ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0.0f);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(10, 6));
  ImGui::PushStyleColor(ImGuiCol_PopupBg, ImVec4(0, 0, 0, 0));
  ImGui::BeginTooltip();
  ImGuiWindow* window = ImGui::GetCurrentWindow();
  const ImRect rect = window->Rect();
  if (!window->Hidden) {
    ImDrawList* dl = window->DrawList;
    dl->PushClipRectFullScreen();
    draw_shadow(dl, rect.Min, rect.Max, app::kPopupRounding, current_colors().popup_shadow);
    dl->AddRectFilled(rect.Min, rect.Max, to_u32(p.card), app::kPopupRounding);
    dl->AddRect(rect.Min, rect.Max, to_u32(p.hairline), app::kPopupRounding, 0, 1.0f);
    dl->PopClipRect();
  }
  ImGui::PushStyleColor(ImGuiCol_Text, to_vec4(p.text));
  ImGui::TextUnformatted(text.data(), text.data() + text.size());
  ImGui::PopStyleColor();
  ImGui::EndTooltip();
  ImGui::PopStyleColor();
  ImGui::PopStyleVar(2);
  probe_rect("tooltip", text, rect.Min, rect.Max, true);
}

std::string one_line(std::string_view text, float max_width) {
  return platform::text::one_line(text, max_width, [](std::string_view t) {
    return ImGui::CalcTextSize(t.data(), t.data() + t.size()).x;
  });
}

void need_glyphs(std::string_view text) {
  if (state().glyphs) state().glyphs->need(text);
}

bool glyphs_pending() { return state().glyphs && state().glyphs->pending(); }

void set_font_scale(float scale) {
  ThemeState& s = state();
  if (scale <= 0 || scale == s.scale) return;
  s.scale = scale;
  s.scale_changed = true;
}

float font_scale() { return state().scale; }

bool refresh_font_atlas() {
  ThemeState& s = state();
  if (!s.glyphs) return false;
  const bool glyphs_added = s.glyphs->pending() && s.glyphs->resolve();
  if (!glyphs_added && !std::exchange(s.scale_changed, false)) return false;
  s.scale_changed = false;
  build_fonts();
  return true;
}

std::optional<double> take_repaint_request() { return std::exchange(state().repaint, std::nullopt); }

}  // namespace corvane::gui
