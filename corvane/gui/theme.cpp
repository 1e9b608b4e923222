#include "corvane/gui/theme.hpp"

#include <cstdio>
#include <cstdlib>
#include <utility>
#include <vector>

#include "corvane/gui/fonts.hpp"
#include "corvane/gui/glyphs.hpp"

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
  bool follows_desktop = false;  // CORVANE_THEME chose no theme
  ImGuiStyle light_style;
  ImGuiStyle dark_style;
  std::vector<RegisteredFont> fonts;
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
  // Three-times oversampling (the default) of the type scale makes a 4096-square atlas;
  // large text needs none.
  const float pixels = face.size * s.scale;
  config.OversampleH = pixels < 19 ? 2 : 1;
  config.OversampleV = 1;
  std::snprintf(config.Name, sizeof config.Name, "%s %.1f", weight_name(face.weight), face.size);
  ImFont* font = atlas->AddFontFromMemoryTTF(const_cast<std::uint8_t*>(bytes.data()), static_cast<int>(bytes.size()),
                                             pixels, &config, s.interface_ranges.data());
  const auto merge = [&](const std::vector<std::uint8_t>& file, int index, const ImWchar* ranges) {
    ImFontConfig merged = config;
    merged.MergeMode = true;
    merged.FontNo = index;
    atlas->AddFontFromMemoryTTF(const_cast<std::uint8_t*>(file.data()), static_cast<int>(file.size()), pixels, &merged,
                                ranges);
  };
  const auto& fallbacks = s.glyphs->fallbacks();
  for (std::size_t i = 0; i < fallbacks.size(); ++i) {
    // The family's face of this weight first; a glyph merged once is kept, so the
    // regular face adds only what the heavier one lacks.
    const auto heavier = fallbacks[i].heavier.find(face.weight);
    if (heavier != fallbacks[i].heavier.end()) merge(*heavier->second.bytes, heavier->second.index, s.fallback_ranges[i].data());
    merge(*fallbacks[i].bytes, fallbacks[i].index, s.fallback_ranges[i].data());
  }
  return font;
}

// Every face anew, with the glyphs found so far; the monospace face stays the toolkit's.
void build_fonts() {
  ThemeState& s = state();
  ImGuiIO& io = ImGui::GetIO();
  io.Fonts->Clear();
  // As tall as the faces need, not the next power of two: the type scale's large bold
  // faces fill a little more than a 2048-square texture, and doubling it would waste
  // most of the second half.
  io.Fonts->Flags |= ImFontAtlasFlags_NoPowerOfTwoHeight;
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

}  // namespace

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
  s.follows_desktop = false;
  switch (app::theme_preference(std::getenv("CORVANE_THEME"))) {
    case app::ThemePreference::Dark:
      dark = true;
      break;
    case app::ThemePreference::Light:
      dark = false;
      break;
    case app::ThemePreference::FollowDesktop:
      s.follows_desktop = true;
      dark = app::desktop_scheme_is_dark(desktop_scheme ? desktop_scheme() : std::nullopt);
      break;
  }
  set_theme_dark(dark);
}

bool theme_is_dark() { return state().dark; }

bool follow_desktop_scheme(std::optional<std::uint32_t> color_scheme) {
  ThemeState& s = state();
  const bool dark = app::desktop_scheme_is_dark(color_scheme);
  if (!s.follows_desktop || dark == s.dark) return false;
  set_theme_dark(dark);
  return true;
}

void set_theme_dark(bool dark) {
  ThemeState& s = state();
  s.dark = dark;
  ImGui::GetStyle() = dark ? s.dark_style : s.light_style;
}

const app::Palette& current_palette() { return app::palette(state().dark); }
const app::ThemeColors& current_colors() { return app::theme_colors(state().dark); }

ImFont* font(FontWeight weight, float size) {
  const RegisteredFont* larger = nullptr;  // the smallest face at least `size`
  const RegisteredFont* largest = nullptr;
  for (const auto& f : state().fonts) {
    if (f.weight != weight) continue;
    if (largest == nullptr || f.size > largest->size) largest = &f;
    if (f.size >= size && (larger == nullptr || f.size < larger->size)) larger = &f;
  }
  const RegisteredFont* chosen = larger != nullptr ? larger : largest;
  return chosen != nullptr ? chosen->font : ImGui::GetFont();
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

}  // namespace corvane::gui
